/*
 * Turns the command line into the argument struct of one subcommand. Every subcommand is declared
 * on a single parser whose options are bound to local variables; parsing fills them, and the
 * struct of the chosen subcommand is then moved into the result. Declaration, parsing and
 * selection must stay in that order. Default paths and the meaning of the values are left to the
 * flows that run afterwards.
 */
#include "zvpkg-cli/cli.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "support/cli.hpp"

namespace zvpkg {

namespace {

using support::cli::Arg;
using support::cli::Command;
using namespace cmd::package;

constexpr const char* kWorldHelp =
    "Path to world file (source of truth for package governance). Defaults to distribution path";
constexpr const char* kStoreDirHelp = "Custom package store directory";
constexpr const char* kInventoryHelp = "Custom inventory file path";
constexpr const char* kAdmissionHelp = "Custom admission registry file path";
constexpr const char* kCertificationHelp = "Custom certification registry file path";
constexpr const char* kPackageIdHelp = "Qualified package id";

// Sets neither `non_empty` nor `any_bytes`, unlike `path_arg`, so options built with it keep the
// parser's ordinary treatment of text.
Arg text_arg(const char* value_name, const char* help) {
  return {.value_name = value_name, .help = help};
}
Arg required_arg(const char* value_name, const char* help) {
  return {.value_name = value_name, .help = help, .required = true};
}
// An archive, contract or output directory: any bytes, but not empty.
Arg path_arg(const char* value_name, const char* help, bool is_required) {
  // `is_required` concerns presence and `non_empty` the value: `--output` of pull may be left out,
  // but once given it must name something. `any_bytes` lets file names through that are not valid
  // UTF-8.
  return {.value_name = value_name,
          .help = help,
          .required = is_required,
          .non_empty = true,
          .any_bytes = true};
}

// --inventory, then --admission.
template <class Args>
Command& registry_options(Command& command, Args& args,
                          const char* admission_help = kAdmissionHelp) {
  // Works for any argument struct with `inventory` and `admission` members, related or not. An
  // option that is not given leaves its optional empty, which is how the functions of paths.hpp
  // know to compute a default. The returned command lets a caller chain further options after
  // these two.
  return command
      .optional_value("--inventory", args.inventory, text_arg("INVENTORY", kInventoryHelp))
      .optional_value("--admission", args.admission, text_arg("ADMISSION", admission_help));
}

// The four options that plan and apply share, declared on each.
template <class Args>
Command& world_options(Command& command, Args& args) {
  command.optional_value("--world", args.world, text_arg("WORLD", kWorldHelp))
      .optional_value("--store-dir", args.store_dir, text_arg("STORE_DIR", kStoreDirHelp));
  // The resulting declaration order is --world, --store-dir, --inventory, --admission; apply then
  // chains --yes behind them.
  return registry_options(command, args);
}

std::optional<std::filesystem::path> as_path(std::optional<std::string> text) {
  // Absence must stay distinct from a path: pull without --output gives nullopt, while `--output
  // out` gives the path "out".
  if (!text) return std::nullopt;
  return std::filesystem::path(std::move(*text));
}

}  // namespace

// The unexpected value is an exit status for the process, not an error code: 0 when the parser has
// done all that was asked, such as printing help.
std::expected<Cli, int> Cli::parse(std::span<const std::string> args, std::ostream& out,
                                   std::ostream& err) {
  // One set of variables per subcommand, though a single one is used in the end. They are the
  // parser's destinations, so they must exist before the declarations below and live until the
  // parsed values have been moved out.
  PlanArgs plan;
  ApplyArgs apply;
  RenderNixosHandoffArgs handoff;
  PkgListArgs list;
  ShowArgs show;
  // The parser fills this and the other loose strings as plain text; they are put into their
  // argument structs only after parsing, where paths are built from them.
  std::string test_file;
  std::optional<std::string> test_contract;
  std::string register_file;
  RegisterArgs register_args;
  CertifyArgs certify;
  AuthorizeArgs authorize;
  std::string push_file;
  PushArgs push;
  PullArgs pull;
  std::optional<std::string> pull_output;

  support::cli::Parser parser("zvpkg", "Zorvane Package Asset Governance CLI");
  auto& root = parser.root();

  auto plan_cmd = root.subcommand("plan", "Show what would change to reach desired state");
  world_options(plan_cmd, plan);

  auto apply_cmd = root.subcommand("apply", "Apply changes to reach desired state");
  world_options(apply_cmd, apply)
      .flag("--yes", apply.yes, "Auto-approve (skip confirmation prompt)");

  auto handoff_cmd = root.subcommand(
      "render-nixos-handoff", "Render the current authorized asset handoff as a Nix expression");
  registry_options(handoff_cmd, handoff)
      .optional_value("--output", handoff.output,
                      text_arg("OUTPUT", "Write rendered Nix handoff to a file instead of stdout"));

  auto list_cmd =
      root.subcommand("list", "List governed package assets (optionally filtered by state)");
  list_cmd.optional_value("--state", list.state,
                          text_arg("STATE",
                                   "Filter by state (registered, certified, authorized, "
                                   "withdrawn)"));
  registry_options(list_cmd, list);

  auto show_cmd = root.subcommand("show", "Show details of a governed package asset");
  // The version may be omitted here, whereas certify and authorize demand one because they record
  // a decision about a particular version.
  show_cmd.positional("PACKAGE_ID", show.package_id, required_arg("PACKAGE_ID", kPackageIdHelp))
      .optional_value("--version", show.version,
                      text_arg("VERSION",
                               "Package version to show (required when multiple versions "
                               "installed)"));
  registry_options(show_cmd, show);

  auto test_cmd = root.subcommand("test", "Validate a .zvpkg artifact without executing it");
  test_cmd
      .positional("FILE", test_file, path_arg("FILE", "Path to the .zvpkg file to validate", true))
      .optional_value("--contract", test_contract,
                      path_arg("CONTRACT", "Optional package validation contract JSON", false));

  auto register_cmd = root.subcommand(
      "register", "Validate and register a .zvpkg artifact into local package inventory");
  // The two options are declared directly instead of through `registry_options`, which would also
  // add --admission; register works only on the inventory and the store.
  register_cmd
      .positional("FILE", register_file,
                  path_arg("FILE", "Path to the .zvpkg artifact to validate and register", true))
      .optional_value("--inventory", register_args.inventory, text_arg("INVENTORY", kInventoryHelp))
      .optional_value("--store-dir", register_args.store_dir, text_arg("STORE_DIR", kStoreDirHelp));

  auto certify_cmd =
      root.subcommand("certify", "Record package-side certification for a registered package");
  certify_cmd
      .positional("PACKAGE_ID", certify.package_id, required_arg("PACKAGE_ID", kPackageIdHelp))
      .value("--version", certify.version, required_arg("VERSION", "Package version to certify"));
  // Certify and authorize keep the option name --admission and the same field, and change only its
  // help text. The basis and the reason are both mandatory, so a certification without them ends
  // in the parser and never reaches the flow.
  registry_options(certify_cmd, certify, kCertificationHelp)
      .value("--policy-basis", certify.policy_basis,
             required_arg("POLICY_BASIS", "External policy basis for the certification decision"))
      .value(
          "--reason", certify.reason,
          required_arg("REASON", "Human or policy-supplied reason for the certification decision"));

  auto authorize_cmd = root.subcommand(
      "authorize", "Record package-side authorization readiness for a certified package");
  authorize_cmd
      .positional("PACKAGE_ID", authorize.package_id, required_arg("PACKAGE_ID", kPackageIdHelp))
      .value("--version", authorize.version,
             required_arg("VERSION", "Package version to authorize"));
  // Each use of --capability adds one entry to the list; leaving it out leaves the list empty.
  registry_options(authorize_cmd, authorize, kCertificationHelp)
      .optional_value(
          "--resource-profile", authorize.resource_profile,
          text_arg("RESOURCE_PROFILE",
                   "Resource profile recorded for package-side authorization readiness"))
      .repeated("--capability", authorize.capabilities,
                text_arg("CAPABILITIES",
                         "Capability binding to authorize; repeat to bind multiple capabilities"));

  auto push_cmd = root.subcommand("push", "Publish a .zvpkg artifact to the Ridevaz API");
  // FILE alone is enough for the parser: `resolve_push_metadata` later takes a missing id, version
  // or kind from the archive's manifest, and opens the archive for that only if one of these three
  // is missing. The kinds named in the help are not enforced here, since `text_arg` carries no set
  // of allowed values. `--capability a --capability b` gives {"a", "b"}, in that order.
  push_cmd
      .positional("FILE", push_file, path_arg("FILE", "Path to the .zvpkg file to publish", true))
      .optional_value("--package-id", push.package_id,
                      text_arg("PACKAGE_ID",
                               "Package ID (e.g. ob.ai.module.moonlatch). Auto-read from "
                               "package.json if omitted"))
      .optional_value(
          "--version", push.version,
          text_arg("VERSION", "Version (e.g. 0.1.0). Auto-read from package.json if omitted"))
      .optional_value("--kind", push.kind,
                      text_arg("KIND",
                               "Package kind (semantic-module|agent|agent-blueprint|tool|"
                               "workflow). Auto-read from package.json if omitted"))
      .repeated("--capability", push.capabilities,
                text_arg("CAPABILITIES", "Capability URN — may be repeated"))
      .optional_value("--source-revision", push.source_revision,
                      text_arg("SOURCE_REVISION", "Git short SHA of the source commit (optional)"));

  auto pull_cmd = root.subcommand("pull", "Download a .zvpkg artifact from the Ridevaz API");
  // The reference is kept as typed. Its split at the first "@" happens in `parse_package_ref`
  // during the flow, so a malformed one is reported as a flow error rather than a usage error.
  pull_cmd
      .positional("PACKAGE_REF", pull.package_ref,
                  required_arg("PACKAGE_REF",
                               "Package reference in format `<id>@<version>` (e.g. "
                               "ob.ai.module.moonlatch@0.1.0)"))
      .optional_value("--output", pull_output,
                      path_arg("OUTPUT",
                               "Output directory (default: current directory). File is named "
                               "`<id>-<version>.zvpkg`",
                               false));

  parser.version("0.1.0");
  // A status means there is no command to run, whether parsing failed or a help page was the whole
  // request. It must be checked before the selection below, which relies on a subcommand having
  // been chosen and its variables filled.
  if (auto status = parser.parse(args, out, err)) return std::unexpected(*status);

  // A new subcommand needs a branch here as well as its declaration above; with the declaration
  // alone it would parse correctly and then fall through to the error at the end. Moving from the
  // locals is fine because each branch returns at once.
  if (plan_cmd.chosen()) return Cli{std::move(plan)};
  if (apply_cmd.chosen()) return Cli{std::move(apply)};
  if (handoff_cmd.chosen()) return Cli{std::move(handoff)};
  if (list_cmd.chosen()) return Cli{std::move(list)};
  if (show_cmd.chosen()) return Cli{std::move(show)};
  if (test_cmd.chosen()) {
    // Braces fill `file`, then `contract`, so the order must follow the members of `TestArgs`.
    return Cli{TestArgs{std::move(test_file), as_path(std::move(test_contract))}};
  }
  if (register_cmd.chosen()) {
    register_args.file = std::move(register_file);
    return Cli{std::move(register_args)};
  }
  if (certify_cmd.chosen()) return Cli{std::move(certify)};
  if (authorize_cmd.chosen()) return Cli{std::move(authorize)};
  if (push_cmd.chosen()) {
    // The conversion to a path happens here; on POSIX systems it keeps the bytes as typed.
    push.file = std::move(push_file);
    return Cli{std::move(push)};
  }
  if (pull_cmd.chosen()) {
    pull.output = as_path(std::move(pull_output));
    return Cli{std::move(pull)};
  }
  // The parser requires a subcommand and knows only these; this is not reached.
  err << "error: a subcommand is required but one was not provided\n";
  return std::unexpected(2);
}

}  // namespace zvpkg
