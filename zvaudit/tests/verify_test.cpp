/*
 * Runs verify_dir in this process on real session folders and compares its findings as exact,
 * ordered lists, so one that is missing, extra or out of place fails the test. The folders come
 * from CompleteSession, or from create_session and the writer it returns, whose append adds linked
 * events. Damage is done to the files before verify_dir is called, since it judges what lies on
 * disk. The tests also pin the event count and last hash, which fall back to zero values when the
 * log cannot be loaded.
 */
#include "zvaudit/verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "support/json_read.hpp"
#include "tamper_cases.hpp"
#include "zvaudit/event_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using zvaudit::verify::verify_dir;
using zvaudit_test::CompleteSession;
using zvaudit_test::field_of;
using zvaudit_test::Tamper;

using Lines = std::vector<std::string>;

TEST(Verify, CompleteSessionIsValid) {
  CompleteSession s;
  const Lines lines = s.lines();
  // The tamper cases address lines by index, so they depend on this count.
  ASSERT_EQ(lines.size(), 9u);
  const auto report = verify_dir(s.dir);
  EXPECT_TRUE(report.valid);
  EXPECT_EQ(report.errors, std::vector<std::string>{});
  EXPECT_EQ(report.events, 9u);
  EXPECT_EQ(report.last_hash, field_of(lines.back(), "event_hash"));
  EXPECT_EQ(json::write_pretty(to_json(report)),
            "{\n  \"valid\": true,\n  \"events\": 9,\n  \"last_hash\": \"" + report.last_hash +
                "\",\n  \"errors\": []\n}");
}

// Each change to a complete session, and exactly the findings it gives, in order.
TEST(Verify, TamperTable) {
  const std::vector<Tamper> cases = zvaudit_test::tamper_cases();
  for (const Tamper& t : cases) {
    // A new session for each case, as the changes are written to disk and would otherwise add up.
    CompleteSession s;
    const std::string last = field_of(s.lines().back(), "event_hash");
    t.change(s.folder());
    const auto report = verify_dir(s.dir);
    EXPECT_FALSE(report.valid) << t.name;
    EXPECT_EQ(report.errors, t.findings) << t.name;
    // The load error is the last finding when there is one. The report then counts no events and
    // gives the zero hash, even though the first eight lines of the log may be sound.
    if (t.findings.back().starts_with("events.jsonl invalid")) {
      EXPECT_EQ(report.events, 0u) << t.name;
      EXPECT_EQ(report.last_hash, zvaudit::event_log::kZeroHash) << t.name;
    }
  }
}

TEST(Verify, FolderThatDoesNotExist) {
  support::testing::Tree tree;
  // A folder that is not there yields a report with findings like any other. No milestone is
  // listed as missing, because without a log none was looked for.
  const auto report = verify_dir(tree.root / "sessions" / "nothing");
  EXPECT_EQ(report.errors, (std::vector<std::string>{
                               "manifest.json missing",
                               "events.jsonl invalid: io error: No such file or directory"}));
  EXPECT_EQ(report.events, 0u);
  EXPECT_EQ(report.last_hash, zvaudit::event_log::kZeroHash);
}

TEST(Verify, RunThatStoppedEarly) {
  // This session ends after process.started. What was written is linked properly, so only the
  // absent events are reported.
  CompleteSession s(false);
  const auto report = verify_dir(s.dir);
  EXPECT_EQ(report.events, 4u);
  EXPECT_EQ(report.errors,
            (std::vector<std::string>{"required event missing: agent_tool.provenance.final",
                                      "required event missing: process.exited",
                                      "required event missing: report.generated",
                                      "required terminal session event missing"}));
}

// Evidence records are only re-hashed inside the session's own sidecars folder, never through
// a link, never from a FIFO; records that are not evidence are skipped.
TEST(Verify, EvidencePaths) {
  support::testing::Tree tree;
  const fs::path dir = tree.root / "s";
  auto writer = zvaudit::store::create_session(dir, "s");
  ASSERT_TRUE(writer);
  tree.file("s/sidecars/ok.txt", "ok");
  // Same content as ok.txt on purpose: if the link were followed, the digest would match and no
  // finding would appear.
  tree.file("outside.txt", "ok");
  tree.link("s/sidecars/link.txt", tree.root / "outside.txt");
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here.
  // Verification has to turn it down without waiting.
  ASSERT_EQ(::mkfifo((dir / "sidecars" / "fifo").c_str(), 0600), 0);
  const std::string ok_sha = *zvaudit::sidecar::sha256_file(dir / "sidecars" / "ok.txt");
  json::Value sidecars = json::Value::array();
  for (std::string path :
       {"sidecars/ok.txt", "/etc/passwd", "../outside.txt", "manifest.json",
        "sidecars/../manifest.json", "sidecars/", "sidecars/.", "sidecars/a/ok.txt",
        "./sidecars/ok.txt", "sidecars/link.txt", "sidecars/fifo", "sidecars/OK.TXT"}) {
    // Every path gets the right digest for "ok", so a finding here can only be about the path or
    // the file, not about a wrong digest.
    sidecars.push_back(json::Value{{"path", path}, {"sha256", ok_sha}});
  }
  // This and the next two entries lack a text path with a text digest. They do not count as
  // evidence and leave no finding.
  sidecars.push_back(json::Value{{"path", "sidecars/ok.txt"}, {"sha256", 5}});
  sidecars.push_back(json::Value{{"path", 7}, {"sha256", ok_sha}});
  sidecars.push_back("not an object");
  // An allowed path with the digest of "OK" where the file holds "ok": the first of the two
  // mismatches expected below.
  sidecars.push_back(
      json::Value{{"path", "sidecars/ok.txt"}, {"sha256", support::digest::sha256_hex("OK")}});
  ASSERT_TRUE(writer->append("company.metadata.snapshot", json::Value{{"sidecars", sidecars}}));
  // Evidence is looked for in every event, sidecars first, then provenance, then nix_closure.
  ASSERT_TRUE(writer->append(
      "heartbeat", json::Value{{"nix_closure", {{"path", "/dev/zero"}, {"sha256", ok_sha}}},
                               {"provenance", {{"path", "sidecars/ok.txt"}, {"sha256", "x"}}}}));

  // The very first entry, ok.txt with its own digest, passes and is absent here. The last two come
  // from the heartbeat: provenance is reported before nix_closure although the payload names them
  // the other way round.
  std::vector<std::string> want = {
      "sidecar path not allowed: /etc/passwd",
      "sidecar path not allowed: ../outside.txt",
      "sidecar path not allowed: manifest.json",
      "sidecar path not allowed: sidecars/../manifest.json",
      "sidecar path not allowed: sidecars/",
      "sidecar path not allowed: sidecars/.",
      "sidecar path not allowed: sidecars/a/ok.txt",
      "sidecar path not allowed: ./sidecars/ok.txt",
      "sidecar unreadable: sidecars/link.txt: io error: Too many levels of symbolic links",
      "sidecar unreadable: sidecars/fifo: io error: not a regular file",
      "sidecar unreadable: sidecars/OK.TXT: io error: No such file or directory",
      "sidecar sha256 mismatch: sidecars/ok.txt",
      "sidecar sha256 mismatch: sidecars/ok.txt",
      "sidecar path not allowed: /dev/zero",
  };
  // Takes the names and their order from the verifier's own list. The snapshot is left out because
  // it was appended above; a heartbeat is no milestone.
  for (std::string_view m : zvaudit::verify::kMilestones) {
    if (m != "company.metadata.snapshot")
      want.push_back("required event missing: " + std::string(m));
  }
  want.push_back("required terminal session event missing");
  EXPECT_EQ(verify_dir(dir).errors, want);
}

// Only presence counts for milestones: repeated or out of order they pass.
TEST(Verify, MilestonesByPresenceOnly) {
  support::testing::Tree tree;
  const fs::path dir = tree.root / "s";
  auto writer = zvaudit::store::create_session(dir, "s");
  ASSERT_TRUE(writer);
  // The milestones in reverse, then a second session.started and a terminal event. The writer
  // numbers and links them as they come, so the chain is whole and only the order is unusual.
  std::vector<std::string_view> types(zvaudit::verify::kMilestones.rbegin(),
                                      zvaudit::verify::kMilestones.rend());
  types.push_back("session.started");
  types.push_back("session.aborted");
  for (std::string_view type : types) ASSERT_TRUE(writer->append(type, json::Value::object()));
  const auto report = verify_dir(dir);
  EXPECT_TRUE(report.valid) << testing::PrintToString(report.errors);
  // Seven milestones and the two events added after them.
  EXPECT_EQ(report.events, 9u);
}

}  // namespace
