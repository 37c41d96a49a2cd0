// Registry records of governed packages for the tests of the commands that read them, and the
// registry files written from them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/time.hpp"
#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"
#include "zorvane-core/package/inventory.hpp"

namespace governed_test {

using zorvane_core::package::activation::ActivationRecord;
using zorvane_core::package::activation::ActivationRegistry;
using zorvane_core::package::admission::AdmissionDecision;
using zorvane_core::package::admission::AdmissionRecord;
using zorvane_core::package::admission::AdmissionRegistry;
using zorvane_core::package::inventory::GovernanceMetadataSummary;
using zorvane_core::package::inventory::InstalledPackageRecord;
using zorvane_core::package::inventory::ManifestSummary;
using zorvane_core::package::inventory::PackageInventory;

// Builds inventory, admission and authorization records with fixed digests and times, and writes
// them out as the three registry files that the commands read. installed(), decision() and
// authorization() all use this one digest, so records made for the same id and version agree with
// each other. A test builds the records, changes fields where it needs to, and hands the lists to
// save().
inline const std::string kDigest = "sha256:" + std::string(64, 'b');

// It returns a value, so it cannot use ASSERT. A text that does not parse marks the test as failed
// and yields a default Instant, and the caller runs on.
inline support::time::Instant at(std::string_view text) {
  auto instant = support::time::parse(text);
  EXPECT_TRUE(instant.has_value()) << text;
  return instant.value_or(support::time::Instant{});
}

// A semantic module installed at 2026-03-01T09:30:00Z from /srv/archives/<id>.zvpkg.
inline InstalledPackageRecord installed(std::string id, std::string version,
                                        std::vector<std::string> capabilities) {
  InstalledPackageRecord r;
  r.package_id = std::move(id);
  r.version = std::move(version);
  r.kind = "semantic-module";
  r.package_digest = kDigest;
  r.installed_at = at("2026-03-01T09:30:00Z");
  // Reads r.package_id and not id, which was moved from above.
  r.source_path = "/srv/archives/" + r.package_id + ".zvpkg";
  r.store_path = "/srv/pk/store/" + r.package_id + "/" + r.version;
  r.capabilities = std::move(capabilities);
  return r;
}

// Passing std::nullopt gives a summary without governance metadata.
inline ManifestSummary summary(std::optional<GovernanceMetadataSummary> governance) {
  ManifestSummary s;
  s.kind = "semantic-module";
  s.governance = std::move(governance);
  return s;
}

// Decided at 2026-03-02T10:00:00Z under "org-policy-7".
inline AdmissionRecord decision(std::string id, std::string version, AdmissionDecision decided,
                                std::string reason) {
  // The values are positional, and several neighbours are strings, so a swapped pair would still
  // compile.
  return {std::move(id),     std::move(version),         kDigest,       decided,
          std::move(reason), at("2026-03-02T10:00:00Z"), "org-policy-7"};
}

// Authorized at 2026-03-03T11:15:30.000250Z on the basis "operator".
inline ActivationRecord authorization(std::string id, std::string version,
                                      std::vector<std::string> bindings, std::string profile) {
  return {std::move(id),       std::move(version), kDigest,   at("2026-03-03T11:15:30.000250Z"),
          std::move(bindings), std::move(profile), "operator"};
}

// inventory.json, admission.json and authorization.json in `dir`.
inline void save(const std::filesystem::path& dir, std::vector<InstalledPackageRecord> packages,
                 std::vector<AdmissionRecord> admissions,
                 std::vector<ActivationRecord> activations) {
  // A failed ASSERT returns from this function only; the calling test goes on. save is called for
  // empty lists too.
  ASSERT_TRUE(PackageInventory(std::move(packages)).save(dir / "inventory.json").has_value());
  ASSERT_TRUE(AdmissionRegistry(std::move(admissions)).save(dir / "admission.json").has_value());
  ASSERT_TRUE(
      ActivationRegistry(std::move(activations)).save(dir / "authorization.json").has_value());
}

}  // namespace governed_test
