/*
 * Dispatches a parsed package command to the function that carries it out. The variant's active
 * alternative selects the branch, and for the commands that work on registries paths::resolve
 * first turns the options into file paths. Push and pull must pass a preview gate first and are
 * the two that receive the runtime; test takes neither paths nor runtime.
 */
#include "zvpkg-cli/run.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "zvpkg-cli/cmd/apply.hpp"
#include "zvpkg-cli/cmd/handoff_run.hpp"
#include "zvpkg-cli/cmd/lifecycle_run.hpp"
#include "zvpkg-cli/cmd/package_run.hpp"
#include "zvpkg-cli/cmd/ridevaz_run.hpp"
#include "zvpkg-cli/cmd/test_run.hpp"
#include "zvpkg-cli/paths.hpp"

namespace zvpkg {

Result run(cmd::package::PackageCommand command, Console& console, runtime::Runtime& runtime) {
  using namespace cmd;
  using namespace cmd::package;
  // The command is visited as const, and args refers into the by-value parameter, which lives
  // until the chosen run function has returned.
  return std::visit(
      [&](const auto& args) -> Result {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, PlanArgs>) {
          return package_run::run_plan(args, paths::resolve(args), console);
        } else if constexpr (std::is_same_v<T, ApplyArgs>) {
          return apply::run_apply(args, paths::resolve(args), console);
        } else if constexpr (std::is_same_v<T, RenderNixosHandoffArgs>) {
          return handoff_run::run_render_nixos_handoff(args, paths::resolve(args), console);
        } else if constexpr (std::is_same_v<T, PkgListArgs>) {
          return package_run::run_list(args, paths::resolve(args), console);
        } else if constexpr (std::is_same_v<T, ShowArgs>) {
          return package_run::run_show(args, paths::resolve(args), console);
        } else if constexpr (std::is_same_v<T, TestArgs>) {
          return test_run::run_test(args, console);
        } else if constexpr (std::is_same_v<T, RegisterArgs>) {
          return lifecycle_run::run_register(args, paths::resolve(args), console);
        } else if constexpr (std::is_same_v<T, CertifyArgs>) {
          return lifecycle_run::run_certify(args, paths::resolve(args), console);
        } else if constexpr (std::is_same_v<T, AuthorizeArgs>) {
          return lifecycle_run::run_authorize(args, paths::resolve(args), console);
        } else if constexpr (std::is_same_v<T, PushArgs>) {
          // A closed gate ends the command with the gate's own result, before run_push is entered.
          if (auto gate = package_run::preview_gate("push", console.err); !gate) return gate;
          return ridevaz_run::run_push(args, console, runtime);
        } else {
          // The last branch is for pull; the assertion turns a new alternative without a branch of
          // its own into a build error instead of letting it run as a pull.
          static_assert(std::is_same_v<T, PullArgs>);
          if (auto gate = package_run::preview_gate("pull", console.err); !gate) return gate;
          return ridevaz_run::run_pull(args, console, runtime);
        }
      },
      std::as_const(command));
}

}  // namespace zvpkg
