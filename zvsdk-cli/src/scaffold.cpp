/*
 * Turns a request for a new project into directories and template files on disk. run calls
 * create_project, which checks the module id, derives the names once and passes the same Derived
 * value to the templates that need it, so that manifests, skill directory and skill text agree.
 * Directories are made before files, and the first failure ends the work with a ScaffoldError that
 * run prints as one line. Nothing is rolled back: what was created before a failure stays.
 */
#include "zvsdk-cli/scaffold.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "support/files.hpp"
#include "zvsdk-nix/flake.hpp"

namespace zvsdk_cli::scaffold {

using zvsdk_manifest::model::ModuleKind;

// value holds the module id for the first kind and the path for the other two; detail holds the
// reason.
std::string ScaffoldError::message() const {
  switch (kind) {
    case Kind::InvalidModuleId:
      return fmt::format("invalid module id \"{}\": {}", value, detail);
    case Kind::CreateDirectory:
      return fmt::format("cannot create directory {}: {}", value, detail);
    case Kind::WriteFile:
      return fmt::format("cannot write {}: {}", value, detail);
  }
  return {};
}

namespace {

// The part with its first code point upper-cased by the full mapping of the root locale (so
// "ß" becomes "SS"); the rest is kept byte for byte. A part that does not start with a
// well-formed UTF-8 sequence is kept as it is.
std::string upper_first(std::string_view part) {
  const auto head = static_cast<std::int32_t>(std::min<std::size_t>(part.size(), 4));
  std::int32_t consumed = 0;
  UChar32 c = 0;
  // The macro reads the first byte without looking at the length, so part must not be empty;
  // to_capability_name skips empty pieces.
  U8_NEXT(part.data(), consumed, head, c);
  if (c < 0) return std::string(part);

  std::array<UChar, 2> source{};
  std::int32_t source_len = 0;
  // The macro checks no bounds: two units are enough, since a code point above U+FFFF takes a
  // surrogate pair and others take one.
  U16_APPEND_UNSAFE(source.data(), source_len, c);

  // Full upper-case mappings are at most three code points.
  std::array<UChar, 16> upper{};
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t upper_len = u_strToUpper(upper.data(), static_cast<std::int32_t>(upper.size()),
                                              source.data(), source_len, "", &status);
  if (U_FAILURE(status)) return std::string(part);

  // Sixteen UTF-16 units need at most 48 bytes of UTF-8.
  std::array<char, 64> utf8{};
  std::int32_t utf8_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(utf8.data(), static_cast<std::int32_t>(utf8.size()), &utf8_len, upper.data(),
              upper_len, &status);
  if (U_FAILURE(status)) return std::string(part);

  // consumed is the byte length of the original first code point: for "ßeta" it is 2, so "SS" is
  // followed by "eta".
  std::string result(utf8.data(), static_cast<std::size_t>(utf8_len));
  result.append(part.substr(static_cast<std::size_t>(consumed)));
  return result;
}

std::string module_manifest(const Derived& d, ModuleKind kind) {
  // A substrate module is a platform bridge without a WASM target, so its scaffold declares the
  // native helper instead; work and control modules start with a WASM target.
  const bool substrate = kind == ModuleKind::Substrate;
  // The two build flags are opposites: false and true for a substrate module, true and false for
  // the other kinds.
  return fmt::format(
      "[module]\n"
      "id = \"{}\"\n"
      "version = \"0.1.0\"\n"
      "kind = \"{}\"\n"
      "capabilities = [\"{}\"]\n"
      "skills = [\"{}\"]\n"
      "\n"
      "[ontology]\n"
      "context = \"didodizoz\"\n"
      "type = \"SemanticModule\"\n"
      "\n"
      "[build]\n"
      "wasm = {}\n"
      "native_helper = {}\n",
      d.qualified_module_id, d.kind_word, d.capability, d.skill, substrate ? "false" : "true",
      substrate ? "true" : "false");
}

std::string agent_manifest(const Derived& d) {
  return fmt::format(
      "[agent]\n"
      "id = \"{}\"\n"
      "version = \"0.1.0\"\n"
      "category = \"worker\"\n"
      "capabilities = [\"{}\"]\n"
      "\n"
      "[[modules]]\n"
      "id = \"{}\"\n",
      d.agent_id, d.capability, d.qualified_module_id);
}

// The name must stay equal to the skill directory and to the entry in the manifest's skills list;
// all three come from d.skill.
std::string skill_description(const Derived& d) {
  return fmt::format(
      "---\n"
      "name: {}\n"
      "description: Describe how this skill helps satisfy `{}`.\n"
      "---\n"
      "\n"
      "# {}\n"
      "\n"
      "Replace this placeholder with the concrete skill instructions or references used by this "
      "semantic module.\n",
      d.skill, d.capability, d.skill);
}

std::string prompt(std::string_view module_id, const Derived& d) {
  return fmt::format(
      "# {} prompt\n"
      "\n"
      "Describe the prompt or instruction assets for `{}`.\n",
      module_id, d.capability);
}

std::string ontology_stub(std::string_view type, std::string_view id) {
  return fmt::format(
      "{{\n"
      "  \"@context\": \"didodizoz\",\n"
      "  \"@type\": \"{}\",\n"
      "  \"id\": \"{}\"\n"
      "}}\n",
      type, id);
}

std::expected<void, ScaffoldError> make_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // This overload reports failure through ec instead of throwing. An existing directory is no
  // error, so a second run into the same project gets past this step.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        ScaffoldError{ScaffoldError::Kind::CreateDirectory, dir.string(), ec.message()});
  return {};
}

}  // namespace

// Joins the pieces between '-' and '_', each with its first letter raised. For "my_module" the
// first piece ends at 2 and gives "My"; the second starts at 3, ends at 9 and gives "Module";
// start is then 10 and the loop stops. An id of separators alone gives an empty name.
std::string to_capability_name(std::string_view module_id) {
  std::string name;
  std::size_t start = 0;
  while (start <= module_id.size()) {
    // Without the clamp, npos + 1 would wrap to 0 and the last piece would be read again without
    // end.
    const std::size_t end = std::min(module_id.find_first_of("-_", start), module_id.size());
    if (end > start) name += upper_first(module_id.substr(start, end - start));
    start = end + 1;
  }
  return name;
}

Derived derive(const NewRequest& request) {
  Derived d;
  d.module_dir = std::filesystem::path(request.output) / "modules" / request.module_id;
  d.kind_word = std::string(zvsdk_manifest::model::to_string(request.module_kind));
  const std::string base = to_capability_name(request.module_id);
  // The id "ledger" gives "Ledger", "ControlLedger" or "SubstrateLedger". If base is empty, only
  // the prefix is left, and nothing for work.
  switch (request.module_kind) {
    case ModuleKind::Work:
      d.capability = base;
      break;
    case ModuleKind::Control:
      d.capability = "Control" + base;
      break;
    case ModuleKind::Substrate:
      d.capability = "Substrate" + base;
      break;
  }
  // Other characters stay, a '/' included, so "group/mod_x" has its skill in skills/group/mod-x.
  d.skill = request.module_id;
  std::replace(d.skill.begin(), d.skill.end(), '_', '-');
  // A dot anywhere marks an id as already qualified: "acme.tools.parser" is kept, "my_module"
  // becomes "ob.ai.module.my_module". The agent id follows the same rule.
  d.qualified_module_id = request.module_id.find('.') != std::string::npos
                              ? request.module_id
                              : "ob.ai.module." + request.module_id;
  d.agent_id =
      request.name.find('.') != std::string::npos ? request.name : "ob.ai.agent." + request.name;
  return d;
}

std::expected<void, ScaffoldError> check_module_id(std::string_view module_id) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(ScaffoldError{ScaffoldError::Kind::InvalidModuleId,
                                         std::string(module_id), std::string(why)});
  };
  if (module_id.empty()) return refuse("it is empty");
  // Joining an absolute path discards everything to its left, so module_dir in derive would be the
  // id itself, outside the output.
  if (module_id.front() == '/') return refuse("it is an absolute path");
  std::size_t start = 0;
  while (start <= module_id.size()) {
    const std::size_t end = std::min(module_id.find('/', start), module_id.size());
    const std::string_view component = module_id.substr(start, end - start);
    if (component == "." || component == "..") return refuse("it has a \".\" or \"..\" component");
    start = end + 1;
  }
  return {};
}

std::expected<void, ScaffoldError> create_project(const NewRequest& request) {
  // This must precede the first make_directory call, so that a refused id leaves nothing on disk.
  if (auto checked = check_module_id(request.module_id); !checked)
    return std::unexpected(checked.error());

  const std::filesystem::path output(request.output);
  const Derived d = derive(request);
  // SKILL.md lies in a directory named after the skill, where the package scan looks for the
  // files of each declared skill.
  const std::filesystem::path skill_dir = d.module_dir / "skills" / d.skill;

  // Missing parents are created too, so module_dir and output need no entries of their own. The
  // scripts, wasm, nix and tests directories get no file below and stay empty.
  const std::array<std::filesystem::path, 9> directories{
      d.module_dir / "skills",   skill_dir,
      d.module_dir / "prompts",  d.module_dir / "scripts",
      d.module_dir / "ontology", d.module_dir / "wasm",
      output / "ontology",       output / "nix",
      output / "tests",
  };
  for (const auto& dir : directories) {
    if (auto made = make_directory(dir); !made) return made;
  }

  // All texts are rendered before the first write, and the order here is the order of writing: if
  // agent.toml fails, semantic-module.toml is already in place and SKILL.md is not yet written.
  const std::array<std::pair<std::filesystem::path, std::string>, 7> files{{
      {d.module_dir / "semantic-module.toml", module_manifest(d, request.module_kind)},
      {output / "agent.toml", agent_manifest(d)},
      {skill_dir / "SKILL.md", skill_description(d)},
      {d.module_dir / "prompts" / "system.md", prompt(request.module_id, d)},
      {d.module_dir / "ontology" / "module.jsonld",
       ontology_stub("SemanticModule", request.module_id)},
      {output / "ontology" / "agent.jsonld", ontology_stub("Agent", request.name)},
      {output / "flake.nix", zvsdk_nix::flake::render_flake(request.name)},
  }};
  for (const auto& [path, text] : files) {
    // A file already at the path is replaced whole, so running again puts the template back over
    // an author's edits.
    if (auto written = support::files::write_file_atomic(path, text); !written)
      return std::unexpected(
          ScaffoldError{ScaffoldError::Kind::WriteFile, path.string(), written.error().text});
  }
  return {};
}

int run(const NewRequest& request, std::ostream& out, std::ostream& err) {
  if (auto created = create_project(request); !created) {
    err << created.error().message() << '\n';
    return 1;
  }
  out << "created project at " << request.output << '\n';
  return 0;
}

}  // namespace zvsdk_cli::scaffold
