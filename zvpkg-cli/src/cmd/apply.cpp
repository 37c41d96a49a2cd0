#include "zvpkg-cli/cmd/apply.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/utf8.hpp"
#include "zorvane-core/package/install.hpp"
#include "zorvane-core/package/runtime_handoff.hpp"
#include "zvpkg-cli/cmd/plan.hpp"
#include "zvpkg-cli/registries.hpp"

namespace zvpkg::cmd::apply {

namespace acquire = zorvane_core::package::acquire;
namespace admission = zorvane_core::package::admission;
namespace activation = zorvane_core::package::activation;
namespace config = zorvane_core::package::config;
namespace install = zorvane_core::package::install;
namespace inventory = zorvane_core::package::inventory;
namespace planner = zorvane_core::package::planner;
namespace runtime_handoff = zorvane_core::package::runtime_handoff;
using planner::PlanAction;
using zorvane_core::error::plain;

namespace {

// The text of the error the last failed stream operation left, or of a plain I/O error when it
// left none.
std::string system_text() {
  // Streams need not set errno, and zero would describe success, hence the EIO fallback. The
  // caller must clear errno before the stream operation, or an older error would be reported here.
  return support::files::IoError::from_errno(errno != 0 ? errno : EIO).text;
}

// Lets each handler pass on the different error types of the core modules with one call, as plain
// turns them into the error that Result carries.
template <class E>
Result failed(const E& error) {
  return std::unexpected(plain(error));
}

// The inventory as install or removal left it on disk.
Result reload_inventory(const paths::ApplyPaths& paths, Records& records) {
  // install_package and remove_package work on the inventory file through its path, not on the
  // copy in memory. Without this reload, later actions and the handoff document would work from
  // the state before the change. When the load fails, the old copy stays in place.
  auto reloaded = inventory::PackageInventory::load(paths.inventory);
  if (!reloaded) return failed(reloaded.error());
  records.inventory = std::move(*reloaded);
  return {};
}

Result fetch(const PlanAction& action, const paths::ApplyPaths& paths, Records& records) {
  auto resolved = acquire::resolve_artifact(action.acquire, paths.acquire_cache);
  if (!resolved) return failed(resolved.error());
  // The key is the pair of id and version, so two versions of one package keep separate artifacts,
  // while a second fetch of the same pair replaces the first. The map is held in memory alone and
  // ends with the run.
  records.fetched.insert_or_assign(
      zorvane_core::package::identity::Identity{action.package_id, action.version},
      FetchedArtifact{std::move(resolved->path), std::move(resolved->acquire_ref),
                      std::move(resolved->digest)});
  return {};
}

Result register_package(const PlanAction& action, const paths::ApplyPaths& paths,
                        Records& records) {
  auto found = records.fetched.find(
      zorvane_core::package::identity::IdentityView{action.package_id, action.version});
  if (found == records.fetched.end()) {
    return std::unexpected(plain(fmt::format("missing fetched artifact path for register: {} v{}",
                                             action.package_id, action.version)));
  }
  const FetchedArtifact& artifact = found->second;
  // The digest that the fetch checked is checked again on the bytes installed, so that an
  // archive changed in between is not installed under it; and the archive must hold the package
  // the action names, not another one that the plan never saw.
  auto installed = install::install_package(
      artifact.artifact_path, paths.inventory, paths.store, artifact.digest,
      zorvane_core::package::identity::IdentityView{action.package_id, action.version});
  if (!installed) return failed(installed.error());
  if (auto reloaded = reload_inventory(paths, records); !reloaded) return reloaded;
  records.acquisitions.upsert(action.package_id, action.version, artifact.acquire_ref,
                              artifact.digest);
  if (auto saved = records.acquisitions.save(paths.acquisition_registry); !saved) {
    return failed(saved.error());
  }
  return {};
}

// Needs the inventory as the register action reloaded it, because admit_package is given the copy
// in memory. It changes the admissions in memory as well, and the save below is what puts the
// decision on disk.
Result certify(const PlanAction& action, const paths::ApplyPaths& paths, Records& records) {
  auto admitted = admission::admit_package(action.package_id, action.version,
                                           admission::AdmissionDecision::Admitted, "",
                                           records.inventory, records.admissions);
  if (!admitted) return failed(admitted.error());
  if (auto saved = records.admissions.save(paths.admission); !saved) return failed(saved.error());
  return {};
}

Result authorize(const PlanAction& action, const paths::ApplyPaths& paths, Records& records) {
  // The action supplies just the id and version, so the rest is fixed here: nullopt binds every
  // capability of the package, and the resource profile is the default one. The inventory and
  // admissions are passed in too, so certify has to come first for a new package.
  auto authorized =
      activation::activate_package(action.package_id, action.version, std::nullopt,
                                   std::string(activation::kDefaultResourceProfile),
                                   records.inventory, records.admissions, records.activations);
  if (!authorized) return failed(authorized.error());
  if (auto saved = records.activations.save(paths.authorization); !saved) {
    return failed(saved.error());
  }
  return {};
}

Result withdraw(const PlanAction& action, const paths::ApplyPaths& paths, Records& records) {
  // A package folder that this run's store does not hold is refused before any registry
  // changes.
  if (auto found = records.inventory.find(action.package_id, action.version); found) {
    if (auto checked = install::check_removal(**found, paths.store); !checked) {
      return failed(checked.error());
    }
  }
  records.activations.remove(action.package_id, action.version);
  if (auto saved = records.activations.save(paths.authorization); !saved) {
    return failed(saved.error());
  }
  records.admissions.remove(action.package_id, action.version);
  if (auto saved = records.admissions.save(paths.admission); !saved) return failed(saved.error());
  // Only a package that is plainly not installed is left alone: any other failed lookup (several
  // records of the pair) fails the action rather than pass for a package that is gone.
  auto found = records.inventory.find(action.package_id, action.version);
  if (!found) {
    if (found.error().kind == inventory::InventoryError::Kind::NotFound) return {};
    return failed(found.error());
  }
  auto removed =
      install::remove_package(action.package_id, action.version, paths.inventory, paths.store);
  if (!removed) return failed(removed.error());
  return reload_inventory(paths, records);
}

// The longest answer read; a longer line is no "yes".
constexpr std::size_t kAnswerLimit = 4096;

// One line of the answer, without its line feed: up to the end of the input, which reads as
// the empty line; a read error is the system's text. Read a byte at a time from the
// descriptor, so that nothing after the line is taken from the input.
std::expected<std::string, ZorvaneError> read_answer(Console& console) {
  std::string line;
  if (console.in_fd < 0) {
    errno = 0;
    if (!std::getline(console.in, line) && console.in.bad()) {
      return std::unexpected(plain(system_text()));
    }
    return line;
  }
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(console.in_fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // An input left non-blocking by whoever set it up: wait for the answer.
        pollfd ready{console.in_fd, POLLIN, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return std::unexpected(plain(system_text()));
    }
    if (n == 0 || c == '\n') return line;
    if (line.size() == kAnswerLimit) return std::string();
    line += c;
  }
}

}  // namespace

std::expected<bool, ZorvaneError> confirm_apply(Console& console) {
  errno = 0;
  if (!(console.out << "Apply this plan? [y/N]: " << std::flush)) {
    return std::unexpected(plain(system_text()));
  }
  auto read = read_answer(console);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& line = *read;
  if (!support::utf8::valid(line)) {
    return std::unexpected(plain("stream did not contain valid UTF-8"));
  }
  std::string answer(support::utf8::trim_white_space(line));
  for (char& c : answer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return answer == "y" || answer == "yes";
}

// For id demo and version 1.2.0 the text is the word of the kind followed by "demo v1.2.0". The
// progress line, the failure message and the list of completed actions all use it, so they can be
// matched up.
std::string describe_action(const PlanAction& action) {
  return fmt::format("{} {} v{}", planner::kind_word(action.kind), action.package_id,
                     action.version);
}

// Runs one action and keeps no track of order. The caller has to pass the actions in plan order,
// since a register looks for what a fetch left in records.
Result execute_action(const PlanAction& action, const paths::ApplyPaths& paths, Records& records) {
  switch (action.kind) {
    case PlanAction::Kind::Fetch:
      return fetch(action, paths, records);
    case PlanAction::Kind::Register:
      return register_package(action, paths, records);
    case PlanAction::Kind::Certify:
      return certify(action, paths, records);
    case PlanAction::Kind::Authorize:
      return authorize(action, paths, records);
    case PlanAction::Kind::Withdraw:
      return withdraw(action, paths, records);
  }
  return {};
}

std::expected<std::string, ZorvaneError> refresh_runtime_handoff(
    std::string_view inventory_path, const Records& records,
    const config::DeploymentMetadataIndex& metadata) {
  const runtime_handoff::RuntimeHandoffDocument document =
      runtime_handoff::build_runtime_handoff_document(records.inventory, records.admissions,
                                                      records.activations, &records.acquisitions,
                                                      &metadata);
  std::string path = runtime_handoff::default_runtime_handoff_path(inventory_path);
  if (auto written = runtime_handoff::write_runtime_handoff_nix_atomically(path, document);
      !written) {
    return std::unexpected(
        plain(fmt::format("failed to write auxiliary runtime handoff debug artifact: {}",
                          written.error().message())));
  }
  return path;
}

// Everything is loaded and planned before the prompt, so an unreadable world file or registry ends
// the command before any action has run.
Result run_apply(const package::ApplyArgs& args, const paths::ApplyPaths& paths, Console& console) {
  auto world = plan::load_world_config(args.world);
  if (!world) return std::unexpected(std::move(world.error()));
  auto governed = registries::load(paths);
  if (!governed) return std::unexpected(std::move(governed.error()));
  auto acquisitions = acquire::AcquisitionRegistry::load(paths.acquisition_registry);
  if (!acquisitions) return failed(acquisitions.error());
  // The values must follow the field order of Records. The last one is the map of fetched
  // artifacts, which starts empty.
  Records records{std::move(governed->inventory),
                  std::move(governed->admissions),
                  std::move(governed->activations),
                  std::move(*acquisitions),
                  {}};

  const config::DeploymentMetadataIndex metadata = plan::build_deployment_metadata_index(*world);
  auto actions = planner::build_plan(world->packages, records.inventory, records.admissions,
                                     records.activations);
  if (!actions) return failed(actions.error());
  plan::print_plan(*actions, world->packages.size(), console);

  // An empty plan skips the prompt and the loop but still reaches the handoff refresh below.
  if (!actions->empty()) {
    if (!args.yes) {
      auto confirmed = confirm_apply(console);
      if (!confirmed) return std::unexpected(std::move(confirmed.error()));
      // A refusal is a normal outcome: it returns success, with no action run and the handoff
      // document left as it was.
      if (!*confirmed) {
        console.out << "apply cancelled\n";
        return {};
      }
    }
    std::vector<std::string> completed;
    for (const PlanAction& action : *actions) {
      std::string description = describe_action(action);
      // Shown before the action starts: a fetch may wait long on the registry.
      console.out << "executing " << description << "\n" << std::flush;
      // The first failure stops the run, and nothing already done is rolled back, so the message
      // names the finished actions. If the third action fails, the two before it are listed,
      // separated by a comma; if the first fails, the list reads "none". The handoff refresh is
      // skipped in both cases.
      if (auto done = execute_action(action, paths, records); !done) {
        return std::unexpected(plain(fmt::format(
            "apply failed on {}: {}. completed: {}", description, done.error().message(),
            completed.empty() ? "none" : fmt::format("{}", fmt::join(completed, ", ")))));
      }
      completed.push_back(std::move(description));
    }
  }

  auto written = refresh_runtime_handoff(paths.inventory, records, metadata);
  if (!written) return std::unexpected(std::move(written.error()));
  console.out << "refreshed auxiliary runtime handoff debug artifact: " << *written << "\n"
              << "canonical world-to-Nix consume path: AI Zorvane OS Nix wrapper over world TOML\n";
  return {};
}

}  // namespace zvpkg::cmd::apply
