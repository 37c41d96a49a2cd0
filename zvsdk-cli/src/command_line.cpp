/*
 * Binds each option of the seven subcommands to a field of a local struct, runs the parser once,
 * and moves the struct of the chosen subcommand into the returned Cli. The structs have to outlive
 * the parse call, because the parser fills them in through these bindings. Rules that span several
 * options are not expressed here but left to the flows.
 */
#include "zvsdk-cli/command_line.hpp"

#include "support/cli.hpp"

namespace zvsdk_cli::command_line {

using support::cli::Arg;

std::expected<Cli, int> parse(std::span<const std::string> args, std::ostream& out,
                              std::ostream& err) {
  Check check;
  New scaffold;
  ExportAdmissionBundle bundle;
  ExportWit wit;
  Pack pack;
  Inspect inspect;
  Verify verify;

  support::cli::Parser parser("zvsdk");
  auto& root = parser.root();

  auto check_cmd = root.subcommand("check");
  check_cmd.repeated("--module", check.module, {"MODULE", "", true})
      .value("--agent", check.agent, {"AGENT", "", true});

  auto new_cmd = root.subcommand("new");
  // Without --module-kind, scaffold.module_kind keeps the Work that New initialises it with, which
  // is the default the help text promises.
  new_cmd.value("--name", scaffold.name, {"NAME", "", true})
      .value("--module-id", scaffold.module_id, {"MODULE_ID", "", true})
      .choice("--module-kind", scaffold.module_kind,
              {{"work", ModuleKind::Work},
               {"control", ModuleKind::Control},
               {"substrate", ModuleKind::Substrate}},
              {"MODULE_KIND", "Semantic module kind: work, control, or substrate (default: work)"})
      .value("--output", scaffold.output, {"OUTPUT", "", true});

  auto bundle_cmd = root.subcommand("export-admission-bundle");
  bundle_cmd.repeated("--module", bundle.module, {"MODULE", "", true})
      .value("--agent", bundle.agent, {"AGENT", "", true})
      .value("--output", bundle.output, {"OUTPUT", "", true});

  auto wit_cmd = root.subcommand("export-wit");
  wit_cmd.value("--output", wit.output, {"OUTPUT", "", true});

  auto pack_cmd = root.subcommand("pack");
  // Neither --module nor --agent is marked with the `true` that --output carries, so a line with
  // neither reaches flows::pack, which answers with NoModuleOrAgent.
  pack_cmd.repeated("--module", pack.module, {"MODULE"})
      .optional_value("--agent", pack.agent, {"AGENT"})
      .value("--output", pack.output, {"OUTPUT", "", true});

  auto inspect_cmd = root.subcommand("inspect");
  inspect_cmd.positional("PATH", inspect.path, {"PATH", "Path to a .zvpkg archive", true});

  auto verify_cmd = root.subcommand("verify");
  verify_cmd.positional("PATH", verify.path, {"PATH", "Path to a .zvpkg archive", true});

  // The test is for the presence of a status, not its value: help yields 0 and still has to return
  // here, before a subcommand is looked for.
  if (auto status = parser.parse(args, out, err)) return std::unexpected(*status);

  if (check_cmd.chosen()) return Cli{std::move(check)};
  if (new_cmd.chosen()) return Cli{std::move(scaffold)};
  if (bundle_cmd.chosen()) return Cli{std::move(bundle)};
  if (wit_cmd.chosen()) return Cli{std::move(wit)};
  if (pack_cmd.chosen()) return Cli{std::move(pack)};
  if (inspect_cmd.chosen()) return Cli{std::move(inspect)};
  if (verify_cmd.chosen()) return Cli{std::move(verify)};
  // The parser requires a subcommand; this is not reached.
  err << "error: a subcommand is required\n";
  return std::unexpected(2);
}

}  // namespace zvsdk_cli::command_line
