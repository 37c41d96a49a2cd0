// A save killed at any moment leaves the inventory file as it was or as the save meant it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/testing/tree.hpp"
#include "zorvane-core/package/inventory.hpp"

namespace {

namespace fs = std::filesystem;
using zorvane_core::package::inventory::InstalledPackageRecord;
using zorvane_core::package::inventory::ManifestSummary;
using zorvane_core::package::inventory::PackageInventory;

PackageInventory large_inventory(int records, std::string_view tag) {
  std::vector<InstalledPackageRecord> packages;
  packages.reserve(static_cast<std::size_t>(records));
  for (int i = 0; i < records; ++i) {
    InstalledPackageRecord r;
    r.package_id = fmt::format("ob.ai.module.m{}", i);
    r.version = fmt::format("1.{}.0", tag);
    r.kind = "semantic-module";
    r.package_digest = "sha256:" + std::string(64, 'b');
    r.installed_at = {1772357400 + i, 0};
    r.source_path = fmt::format("/srv/archives/m{}-{}.zvpkg", i, tag);
    r.store_path = fmt::format("/store/{}/{}", r.package_id, r.version);
    r.capabilities = {"ledger.read", "ledger.write"};
    r.manifest_summary =
        ManifestSummary{r.kind,
                        r.capabilities,
                        std::nullopt,
                        std::nullopt,
                        {{"application/wasm", r.package_digest, 1234, "refs/payload.wasm"}}};
    packages.push_back(std::move(r));
  }
  return PackageInventory(std::move(packages));
}

TEST(InventoryKill, SaveKilledAtRandomMomentsLeavesTheOldOrTheNewContent) {
  support::testing::Tree t;
  const fs::path path = t.root / "pk/inventory.json";
  const PackageInventory old_inventory = large_inventory(600, "old");
  const PackageInventory new_inventory = large_inventory(500, "new");
  ASSERT_TRUE(new_inventory.save(path).has_value());
  const std::string new_bytes = support::files::read_file(path).value();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(old_inventory.save(path).has_value());
  const auto save_time = std::chrono::steady_clock::now() - started;
  const std::string old_bytes = support::files::read_file(path).value();

  // Kill points spread over about two saves, so they fall in every phase of one; and, so that
  // the short moments of the write itself are hit too, kills right when a file appears beside
  // the inventory or when the inventory itself changes.
  std::mt19937 random(20260301);
  const auto span_us = std::max<long long>(
      1000, 2 * std::chrono::duration_cast<std::chrono::microseconds>(save_time).count());
  std::uniform_int_distribution<long long> delay_us(0, span_us);
  auto identity = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::tuple(st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  auto entries = [&] {
    return std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator());
  };
  // Polls until `changed` or a second has passed.
  auto wait_for = [](auto changed) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!changed() && std::chrono::steady_clock::now() < until) {
    }
  };

  constexpr int kKills = 60;
  int kept = 0;      // the file as it was before the child started
  int replaced = 0;  // the file as one of the child's saves left it
  std::string on_disk = old_bytes;
  for (int kill = 0; kill < kKills; ++kill) {
    // The child first saves the content that is not on disk, then alternates.
    const bool old_on_disk = on_disk == old_bytes;
    const auto before = identity();
    const auto entries_before = entries();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int round = 0;; ++round) {
        const PackageInventory& next =
            (round % 2 == 0) == old_on_disk ? new_inventory : old_inventory;
        if (!next.save(path)) ::_exit(3);
      }
    }
    switch (kill % 3) {
      case 0:
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        break;
      case 1:
        wait_for([&] { return entries() != entries_before; });
        break;
      case 2:
        wait_for([&] { return identity() != before; });
        break;
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << status;

    auto loaded = PackageInventory::load(path);
    ASSERT_TRUE(loaded.has_value()) << "kill " << kill << ": " << loaded.error().message();
    const std::string bytes = support::files::read_file(path).value();
    ASSERT_TRUE(bytes == old_bytes || bytes == new_bytes) << "kill " << kill;
    EXPECT_EQ(loaded->packages(), (bytes == old_bytes ? old_inventory : new_inventory).packages());
    ++(bytes == on_disk ? kept : replaced);
    on_disk = bytes;
  }
  std::cout << "kills: " << kKills << ", file kept: " << kept << ", file replaced: " << replaced
            << ", one save: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(save_time).count()
            << " ms, file: " << old_bytes.size() << " bytes\n";
}

// A save that runs out of room fails with the system's text and leaves the old file whole.
TEST(InventoryKill, SaveThatRunsOutOfRoomKeepsTheOldFile) {
  support::testing::Tree t;
  const fs::path path = t.root / "inventory.json";
  ASSERT_TRUE(large_inventory(10, "old").save(path).has_value());
  const std::string old_bytes = support::files::read_file(path).value();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes past 64 KiB fail as on a full disk.
    const rlimit limit{64 << 10, 64 << 10};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto saved = large_inventory(500, "new").save(path);
    ::_exit(!saved && saved.error().message() == "io error: File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(support::files::read_file(path).value(), old_bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(t.root), fs::directory_iterator()), 1);
}

}  // namespace
