// The built zvaudit program run in a home of its own, with a stand-in `company` and stand-in
// agents on PATH beside the system's programs (the real nix-store among them).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "session_fixture.hpp"
#include "support/json_read.hpp"
#include "support/testing/run_program.hpp"
#include "support/testing/tree.hpp"
#include "zvaudit/event_log.hpp"

namespace zvaudit_test {

using support::testing::Ran;
using support::testing::RunOptions;

// Prints its arguments as one JSON object, as the real program prints its snapshots.
inline constexpr std::string_view kCompany = "printf '{\"args\":\"%s\"}\\n' \"$*\"\n";

class AuditHome {
 public:
  support::testing::Tree tree{"zvaudit-e2e"};
  const std::filesystem::path bin = tree.root / "bin";
  const std::filesystem::path home = tree.root / "home";
  const std::filesystem::path sessions = home / "zvaudit" / "sessions";

  explicit AuditHome(bool with_company = true) {
    tree.dir("bin");
    if (with_company) program("company", kCompany);
  }

  // An executable shell script named `name` on PATH.
  std::filesystem::path program(const std::string& name, std::string_view body) const {
    return script(tree, "bin/" + name, body);
  }

  // zvaudit with COMPANY_HOME set to `home`, PATH to the stand-ins and the system's programs,
  // in the tree's root; `options` may add to the environment.
  Ran zvaudit(const std::vector<std::string>& args, RunOptions options = {}) const {
    options.env.insert(options.env.begin(), {{"COMPANY_HOME", home.string()},
                                             {"PATH", bin.string() + ":/usr/bin:/bin"}});
    if (options.cwd.empty()) options.cwd = tree.root;
    return support::testing::run_program(ZV_BIN_DIR "/zvaudit", args, options);
  }

  std::vector<std::string> session_ids() const {
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sessions, ec)) {
      ids.push_back(entry.path().filename().string());
    }
    return ids;
  }

  // The one session made so far.
  SessionFolder only_session() const {
    const std::vector<std::string> ids = session_ids();
    EXPECT_EQ(ids.size(), 1u);
    return {ids.empty() ? sessions : sessions / ids.front()};
  }
};

inline std::string id_of(const SessionFolder& s) {
  return s.dir.filename().string();
}

inline std::vector<zvaudit::event_log::EventRecord> events_of(const SessionFolder& s) {
  std::vector<zvaudit::event_log::EventRecord> events;
  for (const std::string& line : s.lines()) {
    support::json::Reader r(line);
    zvaudit::event_log::EventRecord record;
    EXPECT_TRUE(read_json(r, record)) << line;
    events.push_back(std::move(record));
  }
  return events;
}

inline std::vector<std::string> types_of(
    const std::vector<zvaudit::event_log::EventRecord>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.event_type);
  return types;
}

}  // namespace zvaudit_test
