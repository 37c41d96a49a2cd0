// zvpkg apply killed at random moments: every record still loads, and the next apply completes
// the plan with the result of a run that was never interrupted.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apply_fixture.hpp"
#include "support/testing/nix.hpp"

namespace {

using namespace apply_test;
using Clock = std::chrono::steady_clock;

// What an apply leaves, without the times it stamps.
struct Outcome {
  // Each record becomes one string holding its compared fields, so a mismatch prints as readable
  // text and the order of records in the files does not matter.
  std::set<std::string> installed;
  std::set<std::string> admitted;
  std::set<std::string> authorized;
  std::set<std::string> acquired;
  std::set<std::string> store;  // package folders and their files
  std::size_t staging = 0;      // folders the store root holds beside the packages
  // A vector, unlike the sets above, so the order of the assets and any repeated one count in the
  // comparison.
  std::vector<std::string> handoff_assets;
};

// Call this only after an apply that succeeded: the loads go through value() and the directory
// iterator throws if the store is absent. Timestamps are left out of the strings, since two runs
// never share them.
Outcome outcome(const ApplyWorld& w) {
  Outcome out;
  const PackageInventory inventory = w.inventory();
  const AdmissionRegistry admissions = w.admissions();
  const ActivationRegistry activations = w.activations();
  const AcquisitionRegistry acquisitions = w.acquisitions();
  for (const auto& r : inventory.packages()) {
    out.installed.insert(fmt::format("{}@{} {} {} {} {} [{}]", r.package_id, r.version, r.kind,
                                     r.package_digest, r.source_path, r.store_path,
                                     fmt::join(r.capabilities, ",")));
  }
  for (const auto& r : admissions.records()) {
    out.admitted.insert(fmt::format("{}@{} {} {} '{}' {}", r.package_id, r.version,
                                    r.package_digest, to_string(r.decision), r.reason,
                                    r.policy_basis));
  }
  for (const auto& r : activations.records()) {
    out.authorized.insert(fmt::format("{}@{} {} [{}] {} {}", r.package_id, r.version,
                                      r.package_digest, fmt::join(r.capability_bindings, ","),
                                      r.resource_profile, r.activation_basis));
  }
  for (const auto& r : acquisitions.records()) {
    out.acquired.insert(
        fmt::format("{}@{} {} {}", r.package_id, r.version, r.acquire_ref, r.digest.value_or("-")));
  }
  const fs::path store = w.pk / "store";
  for (const auto& top : fs::directory_iterator(store)) {
    // Top-level names starting with a dot are counted as staging and not entered, so leftovers of
    // a killed run do not make the package listing differ.
    if (top.path().filename().string().starts_with(".")) {
      ++out.staging;
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
      // Only relative names are kept; the content of the files is not compared.
      out.store.insert(fs::relative(entry.path(), store).string());
    }
  }
  const std::string handoff = w.read(w.handoff_path);
  // Collects the text from each "packageId = " up to the next semicolon, so `packageId = "x";`
  // yields `packageId = "x"`. The increment moves past the current match, without which find would
  // return the same position forever.
  for (std::size_t at = 0; (at = handoff.find("packageId = ", at)) != std::string::npos; ++at) {
    out.handoff_assets.push_back(handoff.substr(at, handoff.find(";", at) - at));
  }
  return out;
}

TEST(ApplyKill, KilledAtRandomMomentsTheNextApplyCompletesThePlan) {
  ApplyWorld w("zvpkg-apply-kill");
  // The state to start from: ten packages applied, five of which the world then withdraws.
  std::string before_text;
  for (int i = 0; i < 10; ++i) {
    const fs::path archive = w.archive_path(fmt::format("base{}.zvpkg", i));
    fs::create_directories(archive.parent_path());
    write_archive(archive, fmt::format("ob.ai.module.base{}", i), "1.0.0");
    before_text +=
        entry(fmt::format("ob.ai.module.base{}", i), "1.0.0", "authorized", from_file(archive));
  }
  std::string world_text;
  for (int i = 0; i < 10; ++i) {
    // base0 to base4 are withdrawn and base5 to base9 stay as they were, so the apply has to
    // remove packages as well as add them.
    world_text +=
        entry(fmt::format("ob.ai.module.base{}", i), "1.0.0", i < 5 ? "withdrawn" : "authorized",
              from_file(w.archive_path(fmt::format("base{}.zvpkg", i))));
  }
  // Then 45 new ones, some pulled through oras, in every state.
  std::map<std::string, fs::path> served;
  // Starts at the five base packages that stay authorized; the loop adds the new ones.
  std::size_t authorized = 5;
  for (int i = 0; i < 45; ++i) {
    const std::string id = fmt::format("ob.ai.agent.new{}", i);
    const fs::path archive = w.archive_path(fmt::format("new{}.zvpkg", i));
    const std::string digest = write_archive(archive, id, "2.0.0", model::PackageKind::Agent,
                                             {"a.read", fmt::format("a.cap{}", i)});
    // Of the 45, seven are certified (1, 8, ... 43) and four registered (2, 13, 24, 35), with no
    // overlap. The other 34 are authorized, which brings the total to 39.
    const char* state = i % 7 == 1 ? "certified" : i % 11 == 2 ? "registered" : "authorized";
    authorized += std::string_view(state) == "authorized";
    if (i % 5 == 0) {
      const std::string reference = fmt::format("registry.example/new{}:2.0.0", i);
      served[reference] = archive;
      world_text += entry(id, "2.0.0", state, from_oci(reference, digest));
    } else {
      world_text += entry(id, "2.0.0", state, from_file(archive, digest));
    }
  }
  w.serve_oci(served);
  w.world(before_text);
  ASSERT_EQ(w.apply().status, 0);
  const fs::path base = w.t.root / "base";
  // The copy lies outside pk, as do the archives and the world file, so restoring pk leaves them
  // alone.
  fs::copy(w.pk, base, fs::copy_options::recursive);
  auto restore = [&] {
    // Deleting first matters: the copy does not overwrite existing files, and staging folders or
    // records of the previous round would otherwise survive. The state returns to the same path,
    // so paths held in the records stay comparable.
    fs::remove_all(w.pk);
    fs::copy(base, w.pk, fs::copy_options::recursive);
  };
  w.world(world_text);

  const auto started = Clock::now();
  // This run starts from the state just saved in base, the same one each round restores. It gives
  // both the expected outcome and the duration from which the kill delays are drawn.
  Ran reference_run = w.apply();
  const auto run_time = Clock::now() - started;
  ASSERT_EQ(reference_run.status, 0) << reference_run.err;
  const Outcome reference = outcome(w);
  // Five remaining base packages plus 45 new ones: withdrawn packages leave the inventory, while
  // certified and registered ones are in it.
  ASSERT_EQ(reference.installed.size(), 50u);
  // The handoff names authorized packages only, 39 here.
  ASSERT_EQ(reference.handoff_assets.size(), authorized);

  // Each round starts from the same state and is killed up to three times, each restart going
  // on from what the kill left, before an apply runs to the end.
  std::mt19937 random(20260302);
  // The fixed seed repeats the sequence of delays, but where a kill lands still depends on how
  // fast the program runs.
  const auto span_us = std::chrono::duration_cast<std::chrono::microseconds>(run_time).count();
  // Delays reach only half of the uninterrupted time, so most kills should land mid-run: a 400 ms
  // run gives delays of 0 to 200 ms.
  std::uniform_int_distribution<long long> delay_us(0, span_us / 2);
  constexpr int kKills = 30;
  int kills = 0, rounds = 0, finished_first = 0, acquisitions_missing = 0, staging_left = 0;
  // The second condition stops the loop after 90 rounds if runs keep finishing before their kill.
  // The count is checked between rounds only, so it can end at up to 32.
  while (kills < kKills && rounds < 3 * kKills) {
    ++rounds;
    restore();
    for (int k = 0; k < 3; ++k) {
      // The kill takes oras with it.
      Ran killed = w.apply({"--yes"}, std::nullopt, [&](pid_t child) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(-child, SIGKILL);
      });
      // The program ended before the signal, so it must have succeeded. The plan is then complete,
      // and the apply below checks that running it again changes nothing.
      if (killed.signal != SIGKILL) {
        ASSERT_EQ(killed.status, 0) << killed.err;
        ++finished_first;
        break;
      }
      ++kills;
      // Every record still loads.
      ASSERT_TRUE(PackageInventory::load(w.inventory_path)) << "kill " << kills;
      // Loading is tested here, before the next apply gets a chance to rewrite the records.
      ASSERT_TRUE(AdmissionRegistry::load(w.pk / "admission.json")) << "kill " << kills;
      ASSERT_TRUE(ActivationRegistry::load(w.pk / "authorization.json")) << "kill " << kills;
      ASSERT_TRUE(AcquisitionRegistry::load(w.pk / "acquisition.json")) << "kill " << kills;
    }

    Ran resumed = w.apply();
    ASSERT_EQ(resumed.status, 0) << "round " << rounds << ": " << resumed.err;
    const Outcome after = outcome(w);
    EXPECT_EQ(after.installed, reference.installed) << "round " << rounds;
    EXPECT_EQ(after.admitted, reference.admitted) << "round " << rounds;
    EXPECT_EQ(after.authorized, reference.authorized) << "round " << rounds;
    EXPECT_EQ(after.store, reference.store) << "round " << rounds;
    EXPECT_EQ(after.handoff_assets, reference.handoff_assets) << "round " << rounds;
    // A kill between an install and the save of its acquisition loses that record only.
    EXPECT_TRUE(std::includes(reference.acquired.begin(), reference.acquired.end(),
                              after.acquired.begin(), after.acquired.end()))
        << "round " << rounds;
    // The subset check above is what keeps this difference from going below zero.
    acquisitions_missing += static_cast<int>(reference.acquired.size() - after.acquired.size());
    // Staging folders are tallied for the report but not compared, so a leftover one does not fail
    // the test.
    staging_left += static_cast<int>(after.staging);
    Ran parsed = support::testing::nix_parse(w.handoff_path);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
  }
  // Fails when the round limit was reached with too few real kills, so the test cannot pass
  // without having interrupted enough runs.
  EXPECT_GE(kills, kKills);
  std::cout << "kills: " << kills << " in " << rounds
            << " rounds, finished before the kill: " << finished_first
            << ", acquisition records lost: " << acquisitions_missing
            << ", staging folders left: " << staging_left << ", uninterrupted run: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(run_time).count() << " ms\n";
}

}  // namespace
