// The subcommands of zvpkg, and the arguments of plan, apply, list and show.
//
// An option that is not given stays absent (an empty text given is present); the command
// applies its default. Registry options are text; archive, contract and output-directory
// arguments are paths kept exactly as typed.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "zvpkg-cli/cmd/handoff.hpp"
#include "zvpkg-cli/cmd/lifecycle.hpp"
#include "zvpkg-cli/cmd/ridevaz.hpp"
#include "zvpkg-cli/cmd/test.hpp"

namespace zvpkg::cmd::package {

struct PlanArgs {
  std::optional<std::string> world;
  std::optional<std::string> store_dir;
  std::optional<std::string> inventory;
  std::optional<std::string> admission;
  bool operator==(const PlanArgs&) const = default;
};

struct ApplyArgs {
  std::optional<std::string> world;
  std::optional<std::string> store_dir;
  std::optional<std::string> inventory;
  std::optional<std::string> admission;
  bool yes = false;
  bool operator==(const ApplyArgs&) const = default;
};

struct PkgListArgs {
  std::optional<std::string> state;  // free text; the list command judges it
  std::optional<std::string> inventory;
  std::optional<std::string> admission;
  bool operator==(const PkgListArgs&) const = default;
};

struct ShowArgs {
  std::string package_id;
  std::optional<std::string> version;
  std::optional<std::string> inventory;
  std::optional<std::string> admission;
  bool operator==(const ShowArgs&) const = default;
};

using handoff::RenderNixosHandoffArgs;
using lifecycle::AuthorizeArgs;
using lifecycle::CertifyArgs;
using lifecycle::RegisterArgs;
using ridevaz::PullArgs;
using ridevaz::PushArgs;
using test::TestArgs;

// One alternative per subcommand, in the order of the help listing.
using PackageCommand =
    std::variant<PlanArgs, ApplyArgs, RenderNixosHandoffArgs, PkgListArgs, ShowArgs, TestArgs,
                 RegisterArgs, CertifyArgs, AuthorizeArgs, PushArgs, PullArgs>;

}  // namespace zvpkg::cmd::package
