// The planner against small registries: the actions of each desired state, their order, and
// the errors that stop a plan.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvane-core/package/planner.hpp"

namespace {

using zorvane_core::package::activation::ActivationRecord;
using zorvane_core::package::activation::ActivationRegistry;
using zorvane_core::package::admission::AdmissionDecision;
using zorvane_core::package::admission::AdmissionRecord;
using zorvane_core::package::admission::AdmissionRegistry;
using zorvane_core::package::config::AcquireSpec;
using zorvane_core::package::config::DesiredState;
using zorvane_core::package::config::PackageSpec;
using zorvane_core::package::inventory::InstalledPackageRecord;
using zorvane_core::package::inventory::PackageInventory;
using zorvane_core::package::planner::build_plan;
using zorvane_core::package::planner::fetch_acquire;
using zorvane_core::package::planner::kind_word;
using zorvane_core::package::planner::PlanAction;

// The acquisition that entry() fills in by default, so a case has to pass std::nullopt to test an
// entry without one.
const AcquireSpec kAcquire{.file = "/srv/a.zvpkg"};

// The id and version are optional here because a desired entry may lack them; build_plan() is
// expected to report that itself.
PackageSpec entry(std::optional<std::string> id, std::optional<std::string> version,
                  DesiredState state, std::optional<AcquireSpec> acquire = kAcquire) {
  return PackageSpec{.acquire = std::move(acquire),
                     .id = std::move(id),
                     .version = std::move(version),
                     .state = state};
}

// Sets only the identity. The expected plans depend on which id and version pairs are recorded, so
// the other fields keep their defaults.
InstalledPackageRecord installed(std::string id, std::string version) {
  InstalledPackageRecord r;
  r.package_id = std::move(id);
  r.version = std::move(version);
  return r;
}

// The decision matters as much as the identity: a denied or revoked record exists but does not
// make a package certified.
AdmissionRecord decided(std::string id, std::string version, AdmissionDecision decision) {
  AdmissionRecord r;
  r.package_id = std::move(id);
  r.version = std::move(version);
  r.decision = decision;
  return r;
}

ActivationRecord authorized(std::string id, std::string version) {
  ActivationRecord r;
  r.package_id = std::move(id);
  r.version = std::move(version);
  return r;
}

// The local evidence: a.b.i@1 installed only; a.b.c@1 installed, admitted and authorized;
// a.b.d@1 only denied; a.b.r@1 installed and revoked; a.b.z@1 admitted and authorized but not
// installed; a.b.n@1 installed and authorized, not admitted; a.b.x@1 installed twice.
struct Evidence {
  // a.b.x appears twice with the same version, which makes its lookup ambiguous; the expected plan
  // then treats the package as not installed.
  PackageInventory inventory{{installed("a.b.i", "1"), installed("a.b.c", "1"),
                              installed("a.b.r", "1"), installed("a.b.n", "1"),
                              installed("a.b.x", "1"), installed("a.b.x", "1")}};
  // Only a.b.c and a.b.z are admitted. The denied and revoked records are there to show that the
  // mere presence of a record is not enough.
  AdmissionRegistry admissions{{decided("a.b.c", "1", AdmissionDecision::Admitted),
                                decided("a.b.d", "1", AdmissionDecision::Denied),
                                decided("a.b.r", "1", AdmissionDecision::Revoked),
                                decided("a.b.z", "1", AdmissionDecision::Admitted)}};
  // a.b.n is authorized without being admitted and a.b.z without being installed, so each step has
  // to be checked against its own registry and not inferred from a later one.
  ActivationRegistry activations{
      {authorized("a.b.c", "1"), authorized("a.b.z", "1"), authorized("a.b.n", "1")}};
};

// The plan as "kind id@version" lines, or the error's message.
std::vector<std::string> plan(const std::vector<PackageSpec>& packages) {
  const Evidence evidence;
  auto actions =
      build_plan(packages, evidence.inventory, evidence.admissions, evidence.activations);
  // An error becomes the only line, so both tables can compare plain lists. An empty list means a
  // valid plan with nothing to do, which is different from a failure.
  if (!actions) return {actions.error().message()};
  std::vector<std::string> lines;
  for (const PlanAction& action : *actions) {
    // The acquisition is not part of the line; FetchCarriesTheWholeAcquisition checks it
    // separately.
    lines.push_back(
        fmt::format("{} {}@{}", kind_word(action.kind), action.package_id, action.version));
  }
  return lines;
}

using Lines = std::vector<std::string>;

TEST(Planner, ActionsOfEachDesiredState) {
  struct Case {
    const char* name;
    std::vector<PackageSpec> packages;
    Lines lines;
  };
  // The desired states build on each other: registered needs an installation, certified an
  // admission as well, and authorized an activation on top. Only the missing steps are planned, so
  // a.b.n wanted as authorized needs just "certify" and a.b.z just "fetch" and "register".
  // Withdrawn works the other way: a record in any one of the registries gives a single
  // "withdraw", and none gives an empty plan. Versions are compared as text, so "1.0" is not
  // covered by an installed "1".
  const Case cases[] = {
      {"nothing desired", {}, {}},
      {"registered, installed", {entry("a.b.i", "1", DesiredState::Registered)}, {}},
      {"registered, new",
       {entry("n.e.w", "1", DesiredState::Registered)},
       {"fetch n.e.w@1", "register n.e.w@1"}},
      {"authorized, nothing recorded",
       {entry("n.e.w", "1", DesiredState::Authorized)},
       {"fetch n.e.w@1", "register n.e.w@1", "certify n.e.w@1", "authorize n.e.w@1"}},
      {"authorized, everything recorded", {entry("a.b.c", "1", DesiredState::Authorized)}, {}},
      {"certified, installed only",
       {entry("a.b.i", "1", DesiredState::Certified)},
       {"certify a.b.i@1"}},
      {"certified, revoked", {entry("a.b.r", "1", DesiredState::Certified)}, {"certify a.b.r@1"}},
      {"authorized, denied and not installed",
       {entry("a.b.d", "1", DesiredState::Authorized)},
       {"fetch a.b.d@1", "register a.b.d@1", "certify a.b.d@1", "authorize a.b.d@1"}},
      {"authorized, installed and authorized but not admitted",
       {entry("a.b.n", "1", DesiredState::Authorized)},
       {"certify a.b.n@1"}},
      {"authorized, admitted and authorized but not installed",
       {entry("a.b.z", "1", DesiredState::Authorized)},
       {"fetch a.b.z@1", "register a.b.z@1"}},
      {"installed twice counts as not installed",
       {entry("a.b.x", "1", DesiredState::Registered)},
       {"fetch a.b.x@1", "register a.b.x@1"}},
      {"withdrawn, nothing recorded, needs no acquisition",
       {entry("n.e.w", "1", DesiredState::Withdrawn, std::nullopt)},
       {}},
      {"withdrawn, only denied",
       {entry("a.b.d", "1", DesiredState::Withdrawn)},
       {"withdraw a.b.d@1"}},
      {"withdrawn, everything recorded",
       {entry("a.b.c", "1", DesiredState::Withdrawn)},
       {"withdraw a.b.c@1"}},
      {"withdrawn, only installed",
       {entry("a.b.i", "1", DesiredState::Withdrawn)},
       {"withdraw a.b.i@1"}},
      {"withdrawn, only authorized and admitted",
       {entry("a.b.z", "1", DesiredState::Withdrawn)},
       {"withdraw a.b.z@1"}},
      {"installed entry needs no acquisition",
       {entry("a.b.i", "1", DesiredState::Certified, std::nullopt)},
       {"certify a.b.i@1"}},
      {"entries keep file order; one id with two versions is two entries",
       {entry("n.e.w", "2", DesiredState::Registered), entry("a.b.i", "1", DesiredState::Certified),
        entry("n.e.w", "1", DesiredState::Certified)},
       {"fetch n.e.w@2", "register n.e.w@2", "certify a.b.i@1", "fetch n.e.w@1", "register n.e.w@1",
        "certify n.e.w@1"}},
      {"versions compare exactly",
       {entry("a.b.i", "1.0", DesiredState::Registered)},
       {"fetch a.b.i@1.0", "register a.b.i@1.0"}},
  };
  // Compares whole lists, so an extra action or a changed order fails as well as a missing one.
  for (const Case& c : cases) EXPECT_EQ(plan(c.packages), c.lines) << c.name;
}

// A failing plan returns its message alone; actions already worked out for earlier entries are not
// handed back.
TEST(Planner, TheFirstOffendingEntryStopsThePlan) {
  struct Case {
    const char* name;
    std::vector<PackageSpec> packages;
    const char* message;
  };
  // Entries are checked in file order, so the first problem met is the one reported. With a
  // duplicate in second place and a missing id in third, the duplicate wins; with the two swapped,
  // the missing id does. Within one entry the id is checked before the version. The repeated a.b.c
  // would need no action at all, since everything is recorded for it, and is still refused.
  const Case cases[] = {
      {"no acquisition for a fetch",
       {entry("a.b.i", "1", DesiredState::Registered),
        entry("n.e.w", "1", DesiredState::Registered, std::nullopt)},
       "package n.e.w v1 needs acquisition details for fetch"},
      {"a pair twice, even in the same state",
       {entry("a.b.c", "1", DesiredState::Authorized),
        entry("a.b.c", "1", DesiredState::Authorized)},
       "duplicate desired package entry: a.b.c v1"},
      {"a duplicate before an entry without id",
       {entry("a.b.c", "1", DesiredState::Registered), entry("a.b.c", "1", DesiredState::Withdrawn),
        entry(std::nullopt, "1", DesiredState::Registered)},
       "duplicate desired package entry: a.b.c v1"},
      {"an entry without id before a duplicate",
       {entry("a.b.c", "1", DesiredState::Registered),
        entry(std::nullopt, "1", DesiredState::Registered),
        entry("a.b.c", "1", DesiredState::Registered)},
       "package entry is missing id"},
      {"neither id nor version",
       {entry(std::nullopt, std::nullopt, DesiredState::Registered)},
       "package entry is missing id"},
      {"no version",
       {entry("a.b.c", std::nullopt, DesiredState::Registered)},
       "package entry is missing version"},
  };
  // Wraps the message in a one-line list, the form in which plan() returns an error.
  for (const Case& c : cases) EXPECT_EQ(plan(c.packages), Lines{c.message}) << c.name;
}

TEST(Planner, FetchCarriesTheWholeAcquisition) {
  // Differs from kAcquire and fills four fields, so a planner that copied only some of them would
  // be noticed. The upper-case digest must come through unchanged, without being normalized.
  const AcquireSpec oci{.oci = "registry.example/a:1",
                        .digest = "sha256:" + std::string(64, 'A'),
                        .registry = "r",
                        .channel = "c"};
  const Evidence evidence;
  auto actions = build_plan({entry("n.e.w", "1", DesiredState::Registered, oci)},
                            evidence.inventory, evidence.admissions, evidence.activations);
  ASSERT_TRUE(actions.has_value()) << actions.error().message();
  // Only the fetch action carries the acquisition. The register action that follows has to leave
  // it empty, as the {} shows.
  EXPECT_EQ(*actions, (std::vector<PlanAction>{{PlanAction::Kind::Fetch, "n.e.w", "1", oci},
                                               {PlanAction::Kind::Register, "n.e.w", "1", {}}}));
  // Calls the helper directly with the same specification, so a failure here can be told apart
  // from one in build_plan().
  EXPECT_EQ(fetch_acquire(entry("a", "1", DesiredState::Registered, oci), "a", "1").value(), oci);
}

}  // namespace
