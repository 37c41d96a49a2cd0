#include "zvaudit/verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "support/json_read.hpp"
#include "zvaudit/event_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using zvaudit::verify::verify_dir;
using zvaudit_test::CompleteSession;

using Lines = std::vector<std::string>;

std::string field_of(const std::string& line, std::string_view key) {
  json::Reader r(line);
  zvaudit::event_log::EventRecord record;
  EXPECT_TRUE(read_json(r, record));
  if (key == "event_hash") return record.event_hash;
  return record.prev_hash;
}

// Changes the character after the first `marker` in `line` to another one.
void flip_after(std::string& line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  ASSERT_NE(at, std::string::npos) << marker;
  char& c = line[at + marker.size()];
  c = c == '1' ? '2' : '1';
}

TEST(Verify, CompleteSessionIsValid) {
  CompleteSession s;
  const Lines lines = s.lines();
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

struct Tamper {
  std::string name;
  std::function<void(const CompleteSession&)> change;
  std::vector<std::string> findings;
};

// Each change to a complete session, and exactly the findings it gives, in order.
TEST(Verify, TamperTable) {
  const std::vector<Tamper> cases = {
      {"payload edited by one byte",
       [](const CompleteSession& s) {
         Lines lines = s.lines();
         flip_after(lines[4], "\"elapsed_ms\":");
         s.set_lines(lines);
       },
       {"event_hash mismatch at seq 5", "prev_hash mismatch at seq 6"}},
      {"hash edited",
       [](const CompleteSession& s) {
         Lines lines = s.lines();
         flip_after(lines[3], "\"event_hash\":\"");
         s.set_lines(lines);
       },
       {"event_hash mismatch at seq 4", "prev_hash mismatch at seq 5"}},
      {"payload edited and its hash recomputed",
       [](const CompleteSession& s) {
         Lines lines = s.lines();
         json::Reader r(lines[4]);
         zvaudit::event_log::EventRecord record;
         ASSERT_TRUE(read_json(r, record));
         record.payload["elapsed_ms"] = 1;
         record.event_hash = *zvaudit::event_log::event_hash(
             record.seq, record.ts, record.event_type, record.prev_hash, record.payload);
         lines[4] = json::write_compact(to_json(record));
         s.set_lines(lines);
       },
       {"prev_hash mismatch at seq 6"}},
      {"third record deleted",
       [](const CompleteSession& s) {
         Lines lines = s.lines();
         lines.erase(lines.begin() + 2);
         s.set_lines(lines);
       },
       {"seq mismatch: expected 3, got 4", "prev_hash mismatch at seq 4",
        "seq mismatch: expected 4, got 5", "seq mismatch: expected 5, got 6",
        "seq mismatch: expected 6, got 7", "seq mismatch: expected 7, got 8",
        "seq mismatch: expected 8, got 9", "required event missing: agent_tool.provenance.launch"}},
      {"two records swapped",
       [](const CompleteSession& s) {
         Lines lines = s.lines();
         std::swap(lines[4], lines[5]);
         s.set_lines(lines);
       },
       {"seq mismatch: expected 5, got 6", "prev_hash mismatch at seq 6",
        "seq mismatch: expected 6, got 5", "prev_hash mismatch at seq 5",
        "prev_hash mismatch at seq 7"}},
      {"last line cut short",
       [](const CompleteSession& s) {
         Lines lines = s.lines();
         lines.back().resize(40);
         s.set_lines(lines);
       },
       {"events.jsonl invalid: json error: EOF while parsing an object at line 9 column 40"}},
      {"chain findings before a bad line are dropped",
       [](const CompleteSession& s) {
         Lines lines = s.lines();
         flip_after(lines[1], "\"event_hash\":\"");
         lines.back() = "{";
         s.set_lines(lines);
         fs::remove(s.dir / "manifest.json");
       },
       {"manifest.json missing",
        "events.jsonl invalid: json error: EOF while parsing an object at line 9 column 1"}},
      {"evidence file edited",
       [](const CompleteSession& s) {
         zvaudit_test::write_lines(s.dir / "sidecars" / "company-node-info.json", {"{}"});
       },
       {"sidecar sha256 mismatch: sidecars/company-node-info.json"}},
      {"evidence file deleted",
       [](const CompleteSession& s) { fs::remove(s.dir / "sidecars" / "nix-closure-final.txt"); },
       {"sidecar unreadable: sidecars/nix-closure-final.txt: io error: No such file or "
        "directory"}},
      {"evidence path outside the session",
       [](const CompleteSession& s) {
         // The evidence record points elsewhere, and the chain is made whole again.
         Lines lines = s.lines();
         std::string prev(zvaudit::event_log::kZeroHash);
         for (std::string& line : lines) {
           json::Reader r(line);
           zvaudit::event_log::EventRecord record;
           ASSERT_TRUE(read_json(r, record));
           if (record.seq == 3) record.payload["provenance"]["path"] = "/etc/passwd";
           record.prev_hash = prev;
           record.event_hash = *zvaudit::event_log::event_hash(
               record.seq, record.ts, record.event_type, record.prev_hash, record.payload);
           prev = record.event_hash;
           line = json::write_compact(to_json(record));
         }
         s.set_lines(lines);
       },
       {"sidecar path not allowed: /etc/passwd"}},
      {"empty log with a manifest",
       [](const CompleteSession& s) { s.set_lines({}); },
       {"required event missing: session.started",
        "required event missing: company.metadata.snapshot",
        "required event missing: agent_tool.provenance.launch",
        "required event missing: process.started",
        "required event missing: agent_tool.provenance.final",
        "required event missing: process.exited", "required event missing: report.generated",
        "required terminal session event missing"}},
      {"missing manifest",
       [](const CompleteSession& s) { fs::remove(s.dir / "manifest.json"); },
       {"manifest.json missing"}},
      {"manifest that is a folder",
       [](const CompleteSession& s) {
         fs::remove(s.dir / "manifest.json");
         fs::create_directory(s.dir / "manifest.json");
       },
       {"manifest.json missing"}},
  };
  for (const Tamper& t : cases) {
    CompleteSession s;
    const std::string last = field_of(s.lines().back(), "event_hash");
    t.change(s);
    const auto report = verify_dir(s.dir);
    EXPECT_FALSE(report.valid) << t.name;
    EXPECT_EQ(report.errors, t.findings) << t.name;
    if (t.findings.back().starts_with("events.jsonl invalid")) {
      EXPECT_EQ(report.events, 0u) << t.name;
      EXPECT_EQ(report.last_hash, zvaudit::event_log::kZeroHash) << t.name;
    }
  }
}

TEST(Verify, FolderThatDoesNotExist) {
  support::testing::Tree tree;
  const auto report = verify_dir(tree.root / "sessions" / "nothing");
  EXPECT_EQ(report.errors, (std::vector<std::string>{
                               "manifest.json missing",
                               "events.jsonl invalid: io error: No such file or directory"}));
  EXPECT_EQ(report.events, 0u);
  EXPECT_EQ(report.last_hash, zvaudit::event_log::kZeroHash);
}

TEST(Verify, RunThatStoppedEarly) {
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
  tree.file("outside.txt", "ok");
  tree.link("s/sidecars/link.txt", tree.root / "outside.txt");
  ASSERT_EQ(::mkfifo((dir / "sidecars" / "fifo").c_str(), 0600), 0);
  const std::string ok_sha = *zvaudit::sidecar::sha256_file(dir / "sidecars" / "ok.txt");
  json::Value sidecars = json::Value::array();
  for (std::string path :
       {"sidecars/ok.txt", "/etc/passwd", "../outside.txt", "manifest.json",
        "sidecars/../manifest.json", "sidecars/", "sidecars/.", "sidecars/a/ok.txt",
        "./sidecars/ok.txt", "sidecars/link.txt", "sidecars/fifo", "sidecars/OK.TXT"}) {
    sidecars.push_back(json::Value{{"path", path}, {"sha256", ok_sha}});
  }
  sidecars.push_back(json::Value{{"path", "sidecars/ok.txt"}, {"sha256", 5}});
  sidecars.push_back(json::Value{{"path", 7}, {"sha256", ok_sha}});
  sidecars.push_back("not an object");
  sidecars.push_back(
      json::Value{{"path", "sidecars/ok.txt"}, {"sha256", support::digest::sha256_hex("OK")}});
  ASSERT_TRUE(writer->append("company.metadata.snapshot", json::Value{{"sidecars", sidecars}}));
  // Evidence is looked for in every event, sidecars first, then provenance, then nix_closure.
  ASSERT_TRUE(writer->append(
      "heartbeat", json::Value{{"nix_closure", {{"path", "/dev/zero"}, {"sha256", ok_sha}}},
                               {"provenance", {{"path", "sidecars/ok.txt"}, {"sha256", "x"}}}}));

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
  std::vector<std::string_view> types(zvaudit::verify::kMilestones.rbegin(),
                                      zvaudit::verify::kMilestones.rend());
  types.push_back("session.started");
  types.push_back("session.aborted");
  for (std::string_view type : types) ASSERT_TRUE(writer->append(type, json::Value::object()));
  const auto report = verify_dir(dir);
  EXPECT_TRUE(report.valid) << testing::PrintToString(report.errors);
  EXPECT_EQ(report.events, 9u);
}

}  // namespace
