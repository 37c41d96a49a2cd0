// Certification and authorization of installed packages: the records they make, their checks in
// order, and registries left as they were on failure.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/time.hpp"
#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/inventory.hpp"

namespace {

using zorvane_core::package::activation::activate_package;
using zorvane_core::package::activation::ActivationRecord;
using zorvane_core::package::activation::ActivationRegistry;
using zorvane_core::package::admission::AdmissionDecision;
using zorvane_core::package::admission::AdmissionRecord;
using zorvane_core::package::admission::AdmissionRegistry;
using zorvane_core::package::admission::admit_package;
using zorvane_core::package::admission::certify_package;
using zorvane_core::package::inventory::InstalledPackageRecord;
using zorvane_core::package::inventory::PackageInventory;

// Lies well before any test run, so a record that was stamped again can be told from an old one by
// comparing times.
const support::time::Instant kLongAgo = support::time::parse("2020-01-01T00:00:00Z").value();

// Builds an inventory record whose digest follows from the version: its last character repeated 64
// times, so "2" gives "sha256:" and 64 twos. The version must not be empty, because back() needs a
// character.
InstalledPackageRecord installed(std::string id, std::string version,
                                 std::vector<std::string> capabilities = {"a.read", "a.write"},
                                 std::string kind = "semantic-module") {
  InstalledPackageRecord r;
  r.package_id = std::move(id);
  r.version = std::move(version);
  r.kind = std::move(kind);
  // Reads r.version, not the parameter, which has been moved from by now.
  r.package_digest = "sha256:" + std::string(64, r.version.back());
  r.capabilities = std::move(capabilities);
  return r;
}

// Makes an earlier decision whose digest, reason, time and basis all differ from what a new call
// records, so a replaced record cannot pass for the old one.
AdmissionRecord decided(std::string id, std::string version, AdmissionDecision decision) {
  return {std::move(id), std::move(version), "sha256:old", decision, "old", kLongAgo, "old-basis"};
}

TEST(Certification, RecordsTheInstalledIdentityAndDigestStampedNow) {
  // Two packages with different versions and digests, so a record made from the wrong one would
  // show.
  const PackageInventory inventory({installed("a.b.c", "1"), installed("a.b.d", "2")});
  AdmissionRegistry admissions;
  // Taken before the call, so a decision time at or after it must have been stamped during the
  // call. Equality is allowed because two clock readings can give the same instant.
  const support::time::Instant before = support::time::now();

  // Without a version, the one installed version is recorded.
  auto certified =
      certify_package("a.b.d", std::nullopt, "reviewed", "team-policy", inventory, admissions);
  ASSERT_TRUE(certified) << certified.error().message();
  EXPECT_EQ(certified->package_id, "a.b.d");
  EXPECT_EQ(certified->version, "2");
  EXPECT_EQ(certified->package_digest, "sha256:" + std::string(64, '2'));
  EXPECT_EQ(certified->decision, AdmissionDecision::Admitted);
  EXPECT_EQ(certified->reason, "reviewed");
  EXPECT_EQ(certified->policy_basis, "team-policy");
  EXPECT_GE(certified->decided_at, before);
  ASSERT_EQ(admissions.records().size(), 1u);
  // The returned record and the stored one must agree in full, so callers may use either.
  EXPECT_EQ(admissions.records()[0], *certified);

  // This call takes no policy basis, and the record gets "local-default". An empty reason is
  // accepted.
  auto denied = admit_package("a.b.c", "1", AdmissionDecision::Denied, "", inventory, admissions);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->policy_basis, "local-default");
  EXPECT_EQ(denied->decision, AdmissionDecision::Denied);
  // A package without an earlier decision gets its record at the end, after the one for a.b.d.
  EXPECT_EQ(admissions.records().back(), *denied);
}

TEST(Certification, ReplacesAnEarlierDecisionInItsPosition) {
  const PackageInventory inventory({installed("a.b.c", "1")});
  // The decision to be replaced sits between two others. Removing it and appending the new one
  // would keep the size at 3 but move it from index 1 to 2, which the checks below would catch.
  AdmissionRegistry admissions({decided("x.y.z", "1", AdmissionDecision::Admitted),
                                decided("a.b.c", "1", AdmissionDecision::Denied),
                                decided("x.y.z", "2", AdmissionDecision::Revoked)});
  auto certified = certify_package("a.b.c", "1", "", "local-default", inventory, admissions);
  ASSERT_TRUE(certified);
  ASSERT_EQ(admissions.records().size(), 3u);
  EXPECT_EQ(admissions.records()[1], *certified);
  EXPECT_EQ(admissions.records()[1].decision, AdmissionDecision::Admitted);
  // Strictly later than the old stamp: certifying again renews the time as well as the decision.
  EXPECT_GT(admissions.records()[1].decided_at, kLongAgo);
  EXPECT_EQ(admissions.records()[0].version, "1");
  EXPECT_EQ(admissions.records()[2].version, "2");
}

TEST(Certification, FailsOnInventoryErrorsAndChangesNothing) {
  // Two versions of one package make a call without a version ambiguous, while a call with a
  // version can still miss both.
  const PackageInventory inventory({installed("a.b.c", "1.0"), installed("a.b.c", "2.0")});
  // Holds a decision for an installed version, so a failed call that overwrote or dropped it would
  // be noticed, not just one that added a record.
  const AdmissionRegistry original({decided("a.b.c", "1.0", AdmissionDecision::Denied)});
  struct Case {
    const char* id;
    std::optional<std::string_view> version;
    const char* message;
  };
  // An unknown version gives the same message as an unknown package, naming the id but not the
  // version. The ambiguous case lists the installed versions.
  const Case cases[] = {
      {"x.y.z", std::nullopt, "inventory error: package not found: x.y.z"},
      {"a.b.c", "3.0", "inventory error: package not found: a.b.c"},
      {"a.b.c", std::nullopt,
       "inventory error: multiple versions installed for a.b.c: 1.0, 2.0. Use --version to "
       "specify."},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that a change made by one failure cannot hide in the next.
    AdmissionRegistry admissions = original;
    auto certified = certify_package(c.id, c.version, "", "local-default", inventory, admissions);
    ASSERT_FALSE(certified) << c.message;
    EXPECT_EQ(certified.error().message(), c.message);
    EXPECT_EQ(admissions.records(), original.records());
  }
}

TEST(Authorization, BindsEveryCapabilityByDefault) {
  // The capabilities are deliberately out of alphabetical order: the bindings expected below
  // repeat this order, so sorting them would fail the test.
  const PackageInventory inventory(
      {installed("a.b.c", "1", {"z.last", "a.first", "m.mid"}, "agent")});
  const AdmissionRegistry admissions({decided("a.b.c", "1", AdmissionDecision::Admitted)});
  ActivationRegistry activations;
  const support::time::Instant before = support::time::now();

  // The three empty arguments are the version, the bindings and the resource profile. They resolve
  // to the one installed version, the package's whole capability list and "default".
  auto authorized = activate_package("a.b.c", std::nullopt, std::nullopt, std::nullopt, inventory,
                                     admissions, activations);
  ASSERT_TRUE(authorized) << authorized.error().message();
  EXPECT_EQ(authorized->package_id, "a.b.c");
  EXPECT_EQ(authorized->version, "1");
  // The digest comes from the inventory record, 64 ones for version "1", and not from the
  // admission, which holds "sha256:old".
  EXPECT_EQ(authorized->package_digest, "sha256:" + std::string(64, '1'));
  EXPECT_GE(authorized->activated_at, before);
  EXPECT_EQ(authorized->capability_bindings,
            (std::vector<std::string>{"z.last", "a.first", "m.mid"}));
  EXPECT_EQ(authorized->resource_profile, "default");
  // Whatever basis the admission had.
  EXPECT_EQ(authorized->activation_basis, "local-default");
  ASSERT_EQ(activations.records().size(), 1u);
  EXPECT_EQ(activations.records()[0], *authorized);
}

TEST(Authorization, GivenBindingsAreRecordedAsGivenAndReplaceInPlace) {
  const PackageInventory inventory({installed("a.b.c", "1")});
  const AdmissionRegistry admissions({decided("a.b.c", "1", AdmissionDecision::Admitted)});
  // The package's own record comes first and another follows, so replacing in place keeps two
  // records with the new one at index 0, where appending would give three.
  ActivationRegistry activations(
      {ActivationRecord{"a.b.c", "1", "sha256:old", kLongAgo, {"a.read"}, "old", "old"},
       ActivationRecord{"x.y.z", "1", "sha256:old", kLongAgo, {}, "old", "old"}});

  // The given list is stored without removing duplicates or merging in the earlier "a.read": two
  // times "a.write" goes in and comes out.
  auto twice = activate_package("a.b.c", "1", std::vector<std::string>{"a.write", "a.write"}, "gpu",
                                inventory, admissions, activations);
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_EQ(twice->capability_bindings, (std::vector<std::string>{"a.write", "a.write"}));
  EXPECT_EQ(twice->resource_profile, "gpu");
  ASSERT_EQ(activations.records().size(), 2u);
  EXPECT_EQ(activations.records()[0], *twice);

  // An empty list differs from an absent one: absent binds the package's whole capability list,
  // empty binds nothing and still succeeds.
  auto none = activate_package("a.b.c", "1", std::vector<std::string>{}, std::nullopt, inventory,
                               admissions, activations);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->capability_bindings.empty());
  EXPECT_EQ(activations.records()[0], *none);
}

TEST(Authorization, ChecksInOrderAndChangesNothingOnFailure) {
  // Most packages here are set up to fail at one chosen step. p.odd.unadmitted fails two, its kind
  // and its admission, so its message shows which comes first.
  const PackageInventory inventory({
      installed("p.admitted.ok", "1"),
      installed("p.no.caps", "1", {}),
      installed("p.revoked.x", "1"),
      installed("p.denied.x", "1"),
      installed("p.unadmitted.x", "1"),
      installed("p.odd.kind", "1", {"a.read"}, "Agent"),
      installed("p.odd.unadmitted", "1", {"a.read"}, "tool"),
      installed("p.twice.x", "1"),
      installed("p.twice.x", "2"),
  });
  // p.unadmitted.x and p.odd.unadmitted have no record here. p.odd.kind is admitted, so its
  // failure can come from nothing but the kind.
  const AdmissionRegistry admissions({
      decided("p.admitted.ok", "1", AdmissionDecision::Admitted),
      decided("p.no.caps", "1", AdmissionDecision::Admitted),
      decided("p.revoked.x", "1", AdmissionDecision::Revoked),
      // The first record of a pair decides.
      decided("p.denied.x", "1", AdmissionDecision::Denied),
      decided("p.denied.x", "1", AdmissionDecision::Admitted),
      decided("p.odd.kind", "1", AdmissionDecision::Admitted),
  });
  // The existing activation belongs to p.admitted.ok, the package that gets as far as the binding
  // check, so a record written before that check finished would show as a change.
  const ActivationRegistry original(
      {ActivationRecord{"p.admitted.ok", "1", "sha256:old", kLongAgo, {}, "old", "old"}});
  using Bindings = std::optional<std::vector<std::string>>;
  struct Case {
    const char* id;
    std::optional<std::string_view> version;
    // When absent there is no list to check against the package's capabilities, so the case must
    // fail at an earlier step.
    Bindings bindings;
    const char* message;
  };
  // The cases follow the order of the checks: inventory lookup, kind, admission, bindings. The
  // binding message names the first entry outside the package's list: a.exec after a valid a.read,
  // and b.one when both are unknown. Kinds and capabilities are compared with case, so "Agent" and
  // "A.READ" are refused. The "v1" in the message for a call without a version shows that the
  // version was resolved first.
  const Case cases[] = {
      {"p.missing.x", "1", std::nullopt, "inventory error: package not found: p.missing.x"},
      {"p.twice.x", std::nullopt, std::nullopt,
       "inventory error: multiple versions installed for p.twice.x: 1, 2. Use --version to "
       "specify."},
      {"p.odd.kind", "1", std::nullopt,
       "activation error: package kind not supported for activation: Agent"},
      // The kind is checked before the admission.
      {"p.odd.unadmitted", "1", std::nullopt,
       "activation error: package kind not supported for activation: tool"},
      {"p.revoked.x", "1", std::nullopt, "activation error: package not admitted: p.revoked.x v1"},
      {"p.denied.x", "1", std::nullopt, "activation error: package not admitted: p.denied.x v1"},
      {"p.unadmitted.x", std::nullopt, std::nullopt,
       "activation error: package not admitted: p.unadmitted.x v1"},
      // The admission is checked before the bindings.
      {"p.unadmitted.x", "1", Bindings{{"nope"}},
       "activation error: package not admitted: p.unadmitted.x v1"},
      {"p.admitted.ok", "1", Bindings{{"a.read", "a.exec"}},
       "activation error: capability binding not in package scope: a.exec"},
      {"p.admitted.ok", "1", Bindings{{"b.one", "b.two"}},
       "activation error: capability binding not in package scope: b.one"},
      {"p.admitted.ok", "1", Bindings{{"A.READ"}},
       "activation error: capability binding not in package scope: A.READ"},
      {"p.no.caps", "1", Bindings{{"a.read"}},
       "activation error: capability binding not in package scope: a.read"},
  };
  for (const Case& c : cases) {
    ActivationRegistry activations = original;
    auto authorized = activate_package(c.id, c.version, c.bindings, std::nullopt, inventory,
                                       admissions, activations);
    ASSERT_FALSE(authorized) << c.message;
    EXPECT_EQ(authorized.error().message(), c.message);
    // Comparing whole record lists catches an added record as well as a changed one.
    EXPECT_EQ(activations.records(), original.records()) << c.message;
  }
}

}  // namespace
