// What the apply tests share: package archives written by the package writer, world entries, a
// stand-in for oras that serves archives by reference, zvpkg apply run on a package directory,
// and the records it leaves there.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/testing/run_program.hpp"
#include "support/testing/tree.hpp"
#include "zorvane-core/package/acquire.hpp"
#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/inventory.hpp"

namespace apply_test {

namespace fs = std::filesystem;
namespace model = zvsdk_package::model;
using support::testing::Ran;
using support::testing::RunOptions;
using zorvane_core::package::acquire::AcquisitionRegistry;
using zorvane_core::package::activation::ActivationRegistry;
using zorvane_core::package::admission::AdmissionRegistry;
using zorvane_core::package::inventory::PackageInventory;

// A valid archive at `path` (the core tests' package with this identity, kind and
// capabilities), or one whose manifest lacks its SBOM descriptor when not `valid`; its digest.
inline std::string write_archive(const fs::path& path, std::string id, std::string version,
                                 model::PackageKind kind = model::PackageKind::SemanticModule,
                                 std::vector<std::string> capabilities = {"demo.read",
                                                                          "demo.write"},
                                 bool valid = true) {
  package_test::PackageParts parts(std::move(id), std::move(version));
  parts.manifest.package.kind = kind;
  parts.manifest.capability_scope.capabilities = std::move(capabilities);
  if (!valid) parts.manifest.refs.sbom.reset();
  parts.write(path);
  return support::digest::file_sha256_digest(path).value_or("");
}

// One [[package]] entry; `acquire` and `metadata` are TOML inline tables, or empty.
inline std::string entry(std::string_view id, std::string_view version, std::string_view state,
                         std::string_view acquire = "", std::string_view metadata = "") {
  std::string text = fmt::format("[[package]]\nid = \"{}\"\nversion = \"{}\"\nstate = \"{}\"\n", id,
                                 version, state);
  if (!acquire.empty()) text += fmt::format("acquire = {}\n", acquire);
  if (!metadata.empty()) text += fmt::format("metadata = {}\n", metadata);
  return text + "\n";
}

inline std::string from_file(const fs::path& path, std::optional<std::string_view> digest = {}) {
  if (!digest) return fmt::format("{{ file = \"{}\" }}", path.string());
  return fmt::format("{{ file = \"{}\", digest = \"{}\" }}", path.string(), *digest);
}

inline std::string from_oci(std::string_view reference, std::string_view digest) {
  return fmt::format("{{ oci = \"{}\", digest = \"{}\" }}", reference, digest);
}

// A scratch directory with the package directory pk/ (inventory and registries), the archives
// the tests write, a world file and a bin/ directory for the stand-in oras.
class ApplyWorld {
 public:
  explicit ApplyWorld(std::string_view prefix = "zvpkg-apply") : t(prefix) {}

  support::testing::Tree t;
  const fs::path pk = t.root / "pk";
  const fs::path inventory_path = pk / "inventory.json";
  const fs::path handoff_path = pk / "runtime-handoff.nix";
  const fs::path oras_log = t.root / "oras.log";

  fs::path archive_path(std::string_view name) const { return t.root / "archives" / name; }

  // Writes the world file; its path.
  fs::path world(const std::string& text) const {
    t.file("world.toml", text);
    return t.root / "world.toml";
  }

  // bin/oras: "pull <reference> -o <directory>" copies the archive served under the reference
  // into the directory, after noting its arguments in oras.log; any other reference fails.
  void serve_oci(const std::map<std::string, fs::path>& archives) const {
    std::string cases;
    for (const auto& [reference, path] : archives) {
      cases += fmt::format("  '{}') cp '{}' \"$4/artifact.zvpkg\" ;;\n", reference, path.string());
    }
    t.file("bin/oras", fmt::format("#!/bin/sh\n"
                                   "printf '%s\\n' \"$*\" >> '{}'\n"
                                   "[ \"$1\" = pull ] && [ \"$3\" = -o ] || exit 2\n"
                                   "case \"$2\" in\n{}"
                                   "  *) echo \"not found: $2\" >&2; exit 1 ;;\n"
                                   "esac\n",
                                   oras_log.string(), cases));
    ::chmod((t.root / "bin/oras").c_str(), 0755);
  }

  // The environment of every run: the world only from the option, oras from bin/ first.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment() const {
    const char* path = std::getenv("PATH");
    return {{"ZVPKG_WORLD_PATH", std::nullopt},
            {"ZORVANE_PACKAGE_DIR", std::nullopt},
            {"HOME", t.root.string()},
            {"PATH", (t.root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  // zvpkg apply on world.toml with the inventory and the store in pk/, then `extra`; `input`
  // on standard input through a pipe, or the null device. With `while_running`, the program
  // leads a process group of its own, which that function is given to signal.
  Ran apply(std::vector<std::string> extra = {"--yes"},
            std::optional<std::string> input = std::nullopt,
            std::function<void(pid_t)> while_running = {}) const {
    std::vector<std::string> args = {"apply",
                                     "--world",
                                     (t.root / "world.toml").string(),
                                     "--inventory",
                                     inventory_path.string(),
                                     "--store-dir",
                                     (pk / "store").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const bool grouped = static_cast<bool>(while_running);
    return support::testing::run_program(ZV_BIN_DIR "/zvpkg", args,
                                         RunOptions{.cwd = t.root,
                                                    .env = environment(),
                                                    .input = std::move(input),
                                                    .own_process_group = grouped,
                                                    .while_running = std::move(while_running)});
  }

  PackageInventory inventory() const { return PackageInventory::load(inventory_path).value(); }
  AdmissionRegistry admissions() const {
    return AdmissionRegistry::load(pk / "admission.json").value();
  }
  ActivationRegistry activations() const {
    return ActivationRegistry::load(pk / "authorization.json").value();
  }
  AcquisitionRegistry acquisitions() const {
    return AcquisitionRegistry::load(pk / "acquisition.json").value();
  }

  std::string read(const fs::path& path) const {
    return support::files::read_file(path).value_or("<unreadable>");
  }

  // Every file below the scratch directory with its content, for a test that nothing changed.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(t.root)) {
      const std::string name = fs::relative(entry.path(), t.root).string();
      out[name] = entry.is_regular_file() ? read(entry.path()) : "<directory>";
    }
    return out;
  }
};

}  // namespace apply_test
