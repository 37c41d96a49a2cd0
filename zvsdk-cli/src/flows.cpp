/*
 * Carries out the commands that read manifests or packages. Manifest flows go from file text to
 * parsed model to validation to the written result, and package flows read an archive and then
 * describe or validate it. Each step returns an expected value, and the first failure is passed up
 * as a FlowError, so later steps can rely on the earlier ones. Result lines are returned rather
 * than printed; pack alone takes a stream, for its warning. Validation comes before writing, so a
 * rejected manifest leaves the output path untouched.
 */
#include "zvsdk-cli/flows.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "support/files.hpp"
#include "support/json_write.hpp"
#include "support/utf8.hpp"
#include "zvsdk-manifest/lower.hpp"
#include "zvsdk-manifest/validate.hpp"
#include "zvsdk-package/archive.hpp"
#include "zvsdk-package/build/builders.hpp"
#include "zvsdk-package/metadata.hpp"
#include "zvsdk-package/validate.hpp"

namespace zvsdk_cli::flows {

namespace model = zvsdk_manifest::model;
namespace pkg = zvsdk_package;

// The switch has no default, so a compiler can point out a Kind that was added without a message.
// The return after it covers values outside the enumeration.
std::string FlowError::message() const {
  switch (kind) {
    case Kind::CannotRead:
      return fmt::format("cannot read {}: {}", path, detail);
    case Kind::CannotParse:
      return fmt::format("cannot parse {}: {}", path, detail);
    case Kind::Validation:
      return fmt::format("validation failed: {}", detail);
    case Kind::NoModuleOrAgent:
      return "error: must provide --module or --agent";
    case Kind::TooManyModules:
      return fmt::format("module-only pack requires exactly one --module (got {})", count);
    case Kind::StagingScan:
      return fmt::format("staging scan failed: {}", detail);
    case Kind::PackageValidation:
      return fmt::format("package validation failed: {}", detail);
    case Kind::CannotWrite:
      return fmt::format("cannot write {}: {}", path, detail);
    case Kind::ReadPackage:
      return fmt::format("failed to read package: {}", detail);
    case Kind::PackageInvalid:
      return fmt::format("package invalid: {}", detail);
    case Kind::MetadataValidation:
      return fmt::format("metadata validation failed: {}", detail);
  }
  return "unknown error";
}

namespace {

// Takes the detail before the path, the reverse of their order in FlowError, because many failures
// have no path. count stays 0; TooManyModules is built by hand in pack for that reason.
std::unexpected<FlowError> fail(FlowError::Kind kind, std::string detail, std::string path = {}) {
  return std::unexpected(FlowError{kind, std::move(path), std::move(detail)});
}

// The whole file as UTF-8 text; a file that is not UTF-8 cannot be read as text.
std::expected<std::string, FlowError> read_text(const std::string& path) {
  auto text = support::files::read_file(path);
  if (!text) return fail(FlowError::Kind::CannotRead, text.error().message(), path);
  // Checked before any TOML parsing, so bad bytes are reported as CannotRead and not as
  // CannotParse.
  if (!support::utf8::valid(*text)) {
    return fail(FlowError::Kind::CannotRead, "stream did not contain valid UTF-8", path);
  }
  return std::move(*text);
}

// A read failure passes through unchanged, while a parse failure gets its path here. The manifest
// is parsed but not validated; callers do that when they need it.
std::expected<model::SemanticModuleManifest, FlowError> read_module(const std::string& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  auto manifest = model::read_module_manifest(*text);
  if (!manifest) return fail(FlowError::Kind::CannotParse, manifest.error().message(), path);
  return std::move(*manifest);
}

// Works for any expected-like result whose error has message(). The caller picks the kind, so
// validate_package can fail as PackageValidation while packing and as PackageInvalid while
// verifying.
template <class Result>
std::expected<void, FlowError> validated(const Result& result, FlowError::Kind kind) {
  if (!result) return fail(kind, result.error().message());
  return {};
}

// Loads the modules, then the agent, as check and export-admission-bundle do.
struct Loaded {
  // In the order of the --module values, since read_module_manifests appends them one by one.
  std::vector<model::SemanticModuleManifest> modules;
  model::AgentManifest agent;
};

// The order decides which error is seen: if both a module file and the agent file are bad, the
// module is reported. A returned Loaded has passed validate_bundle.
std::expected<Loaded, FlowError> load_bundle(const std::vector<std::string>& module_paths,
                                             const std::string& agent_path) {
  auto modules = read_module_manifests(module_paths);
  if (!modules) return std::unexpected(modules.error());
  auto agent = read_agent(agent_path);
  if (!agent) return std::unexpected(agent.error());
  if (auto ok = validated(zvsdk_manifest::validate::validate_bundle(*modules, *agent),
                          FlowError::Kind::Validation);
      !ok) {
    return std::unexpected(ok.error());
  }
  return Loaded{std::move(*modules), std::move(*agent)};
}

std::string join(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

// validate_package, then the archive through `write`; a package that fails validation writes
// nothing. The result line names the package as `what`.
template <class Write>
std::expected<std::string, FlowError> validate_and_write(
    const pkg::model::ZvPackageManifest& manifest, const std::string& output, std::string_view what,
    const Write& write) {
  if (auto ok =
          validated(pkg::validate::validate_package(manifest), FlowError::Kind::PackageValidation);
      !ok) {
    return std::unexpected(ok.error());
  }
  // The write arrives as a callable so that it runs after validation, and so that archives with
  // and without blobs can share this path.
  if (std::expected<void, pkg::archive::ArchiveError> result = write(); !result) {
    // An Io error carries the system's own text; show that rather than the "io error:" form.
    const auto& error = result.error();
    std::string text =
        error.kind == pkg::archive::ArchiveError::Kind::Io ? error.detail : error.message();
    return fail(FlowError::Kind::CannotWrite, std::move(text), output);
  }
  // With `what` as "agent" and output "a.zvpkg" this gives "agent package written to a.zvpkg".
  return fmt::format("{} package written to {}\n", what, output);
}

// Requires args.agent to hold a value, as it is dereferenced without a test; pack checks it before
// calling.
std::expected<std::string, FlowError> pack_agent(const command_line::Pack& args,
                                                 std::ostream& err) {
  if (!args.module.empty()) {
    // Printed before the agent file is read, so it appears even when the pack then fails.
    err << "warning: --module is ignored for agent packs. Agent packages contain only module ID "
           "references.\n";
  }
  auto agent = read_agent(*args.agent);
  if (!agent) return std::unexpected(agent.error());
  auto built = pkg::build::build_agent_package(*agent);
  // Capturing by reference works because validate_and_write calls the lambda before it returns,
  // while `built` is still alive.
  return validate_and_write(built.manifest, args.output, "agent", [&] {
    return pkg::archive::write_package(built.manifest, built.ref_files, args.output);
  });
}

}  // namespace

std::expected<model::AgentManifest, FlowError> read_agent(const std::string& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  auto manifest = model::read_agent_manifest(*text);
  if (!manifest) return fail(FlowError::Kind::CannotParse, manifest.error().message(), path);
  return std::move(*manifest);
}

// All or nothing: one bad file discards the manifests already loaded. An empty list gives an empty
// vector, not an error.
std::expected<std::vector<model::SemanticModuleManifest>, FlowError> read_module_manifests(
    const std::vector<std::string>& paths) {
  std::vector<model::SemanticModuleManifest> modules;
  modules.reserve(paths.size());
  for (const auto& path : paths) {
    auto manifest = read_module(path);
    if (!manifest) return std::unexpected(manifest.error());
    modules.push_back(std::move(*manifest));
  }
  return modules;
}

// "mods/a.toml/" is trimmed to "mods/a.toml" and gives "mods"; "a.toml" gives the empty path;
// "mods/a" and "mods/a.TOML" come back as typed. The trimming stops at one character, so "/" stays
// the root.
std::filesystem::path module_directory(const std::string& value) {
  // Trailing slashes end no component of their own: "mods/a.toml/" ends in "a.toml".
  std::string_view named = value;
  while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
  const std::filesystem::path last(named);
  std::string name = last.filename().string();
  auto dot = name.rfind('.');
  // compare returns nonzero when the texts differ, so the last term means "not toml". A dot at
  // position 0 starts a hidden name, not an extension: ".toml" is taken as a directory.
  if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "toml")) {
    return value;
  }
  return last.parent_path();
}

std::string describe_package(const pkg::model::ZvPackageManifest& manifest,
                             const std::map<std::string, std::string>& ref_files) {
  std::string out;
  auto line = [&out](std::string_view label, std::string_view value) {
    out += fmt::format("{}{}\n", label, value);
  };
  // These labels are padded to 14 columns so that their values line up; the "v" is a prefix of the
  // version. The optional lines further down are not padded.
  line("schema:       v", manifest.schema_version);
  line("kind:         ", pkg::model::to_string(manifest.package.kind));
  line("id:           ", manifest.package.id);
  line("version:      ", manifest.package.version);
  line("capabilities: ", join(manifest.capability_scope.capabilities));
  // An empty list here drops its line, whereas capabilities above keeps its label even with
  // nothing to show.
  if (const auto& req = manifest.realization_requirements) {
    if (!req->model_interfaces.empty()) line("model_interfaces: ", join(req->model_interfaces));
    if (!req->model_classes.empty()) line("model_classes: ", join(req->model_classes));
    if (!req->backend_families.empty()) line("backend_families: ", join(req->backend_families));
  }
  if (manifest.refs.native_binaries) line("native_binaries: yes", "");
  if (manifest.refs.skill_assets) line("skill_assets: yes", "");
  if (const auto& gov = manifest.governance) {
    auto field = [&line](std::string_view label, const std::optional<std::string>& value) {
      // Tests presence, not content: a field set to an empty string still prints its label.
      if (value) line(label, *value);
    };
    field("package_role: ", gov->package_role);
    field("identity_scope: ", gov->identity_scope);
    field("source_owner_repo: ", gov->source_owner_repo);
    field("tenant_id: ", gov->tenant_id);
    field("workspace_scope: ", gov->workspace_scope);
    field("repo_scope: ", gov->repo_scope);
    if (!gov->overlay_of.empty()) line("overlay_of: ", join(gov->overlay_of));
  }
  line("signatures:   ", std::to_string(manifest.signatures.size()));
  line("attestations: ", std::to_string(manifest.attestations.size()));
  line("refs:", "");
  // The map iterates in key order, so the names come out sorted and the listing is stable between
  // runs. With no files, the "refs:" heading stands alone.
  for (const auto& [name, bytes] : ref_files) line("  - ", name);
  return out;
}

// Loading already includes validation, so success alone is the answer and the manifests are
// dropped.
std::expected<std::string, FlowError> check(const command_line::Check& args) {
  auto loaded = load_bundle(args.module, args.agent);
  if (!loaded) return std::unexpected(loaded.error());
  return "bundle valid\n";
}

std::expected<std::string, FlowError> export_admission_bundle(
    const command_line::ExportAdmissionBundle& args) {
  auto loaded = load_bundle(args.module, args.agent);
  if (!loaded) return std::unexpected(loaded.error());
  // Lowering sees only manifests that passed validate_bundle, and the whole text is built in
  // memory before the output file is touched.
  auto bundle = zvsdk_manifest::lower::build_admission_bundle(loaded->modules, loaded->agent);
  std::string text = zvsdk_manifest::lower::write_admission_bundle(std::move(bundle));
  if (auto ok = support::files::write_file_atomic(args.output, text); !ok) {
    return fail(FlowError::Kind::CannotWrite, ok.error().message(), args.output);
  }
  return fmt::format("admission bundle written to {}\n", args.output);
}

// Three routes: an agent pack whenever --agent is given, a native module pack when the manifest
// asks for a helper or lists skills, and a plain module pack otherwise. The agent test comes
// first, so module values cannot turn an agent pack into an error.
std::expected<std::string, FlowError> pack(const command_line::Pack& args, std::ostream& err,
                                           const std::function<void()>& after_scan) {
  if (args.agent) return pack_agent(args, err);
  if (args.module.empty()) return fail(FlowError::Kind::NoModuleOrAgent, "");
  if (args.module.size() > 1) {
    // Three --module values end here with "(got 3)".
    FlowError error{FlowError::Kind::TooManyModules};
    error.count = args.module.size();
    return std::unexpected(std::move(error));
  }

  const std::filesystem::path dir = module_directory(args.module.front());
  // The file name is fixed: for "mods/other.toml" the directory is "mods" and
  // "mods/semantic-module.toml" is read. An empty dir leaves the bare name, relative to the
  // working directory.
  auto module = read_module((dir / "semantic-module.toml").string());
  if (!module) return std::unexpected(module.error());

  if (module->build.native_helper || !module->module.skills.empty()) {
    // This builder scans the directory itself and so needs a path that names one; "." stands in
    // for the empty path that module_directory can return.
    auto built = pkg::build::build_native_module_package(dir.empty() ? "." : dir);
    if (!built) return fail(FlowError::Kind::StagingScan, built.error().message());
    // An empty std::function converts to false, so the default argument skips this call.
    if (after_scan) after_scan();
    return validate_and_write(built->manifest, args.output, "native module", [&] {
      return pkg::archive::write_package_with_blobs(built->manifest, built->ref_files, built->blobs,
                                                    args.output);
    });
  }

  if (auto ok = validated(zvsdk_manifest::validate::validate_module(*module),
                          FlowError::Kind::Validation);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto built = pkg::build::build_module_package(*module);
  return validate_and_write(built.manifest, args.output, "module", [&] {
    return pkg::archive::write_package(built.manifest, built.ref_files, args.output);
  });
}

// Runs no validator of its own, so a package that can be read but would fail validate_package in
// verify is still described.
std::expected<std::string, FlowError> inspect(const command_line::Inspect& args) {
  auto package = pkg::archive::read_package(args.path);
  if (!package) return fail(FlowError::Kind::ReadPackage, package.error().message());
  return describe_package(package->manifest, package->ref_files);
}

// The checks run from the archive to the manifest to the metadata files, and the first failure
// decides the error kind.
std::expected<std::string, FlowError> verify(const command_line::Verify& args) {
  auto package = pkg::archive::read_package(args.path);
  if (!package) return fail(FlowError::Kind::ReadPackage, package.error().message());
  if (auto ok = validated(pkg::validate::validate_package(package->manifest),
                          FlowError::Kind::PackageInvalid);
      !ok) {
    return std::unexpected(ok.error());
  }
  // Returns a view into package->ref_files, so `package` must stay alive and unchanged while the
  // views are used. An absent file becomes nullopt, which keeps it distinct from one that is
  // present but empty.
  auto ref = [&package](const char* name) -> std::optional<std::string_view> {
    auto it = package->ref_files.find(name);
    if (it == package->ref_files.end()) return std::nullopt;
    return it->second;
  };
  if (auto ok = validated(pkg::metadata::validate_metadata_refs(
                              ref("sbom.spdx.json"), ref("provenance.json"), ref("nix.json")),
                          FlowError::Kind::MetadataValidation);
      !ok) {
    return std::unexpected(ok.error());
  }
  return "package valid\n";
}

}  // namespace zvsdk_cli::flows
