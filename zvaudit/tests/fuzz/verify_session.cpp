// Session verification and the session report on a session folder whose events.jsonl is the
// input. Beside it are manifest.json and sidecars/ with one evidence file and a link, a FIFO and
// a directory under names that events may give as evidence. A log that does not load ends with
// the load's error; a log that loads is counted whole; a session found valid has a hash chain
// that holds when recomputed from the loaded records. The report carries the same verification
// and one event type per record loaded.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/json_write.hpp"
#include "support/testing/fuzz.hpp"
#include "zvaudit/event_log.hpp"
#include "zvaudit/report.hpp"
#include "zvaudit/verify.hpp"

namespace {

namespace fs = std::filesystem;
namespace fuzz = support::testing::fuzz;
namespace event_log = zvaudit::event_log;

fs::path session() {
  static const fs::path dir = [] {
    const fs::path root = fuzz::scratch() / "session";
    fs::create_directories(root / "sidecars" / "dir.json");
    fuzz::as_file("{}", "session/manifest.json");
    fuzz::as_file("{}", "session/sidecars/company.json");
    fs::create_symlink("company.json", root / "sidecars" / "link.json");
    fuzz::require(::mkfifo((root / "sidecars" / "fifo.json").c_str(), 0600) == 0,
                  "cannot make the FIFO");
    return root;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = session();
  fuzz::as_file(fuzz::bytes(data, size), "session/events.jsonl");
  const zvaudit::verify::VerificationReport report = zvaudit::verify::verify_dir(dir);
  (void)support::json::write_pretty(zvaudit::verify::to_json(report));

  auto records = event_log::load_events(dir / "events.jsonl");
  auto generated = zvaudit::report::generate_report_for_dir(dir);
  fuzz::require(generated.has_value(), "the session has no report");
  (void)zvaudit::report::report_text(*generated);
  const auto& again = generated->verification;
  fuzz::require(again.valid == report.valid && again.events == report.events &&
                    again.last_hash == report.last_hash && again.errors == report.errors,
                "the report verifies the session otherwise");
  fuzz::require(generated->summary["event_types"].size() == (records ? records->size() : 0),
                "the report lists other events");
  if (!records) {
    fuzz::require(!report.valid && report.events == 0 && !report.errors.empty() &&
                      report.errors.back() == "events.jsonl invalid: " + records.error().message(),
                  "a log that does not load is reported otherwise");
    return 0;
  }
  fuzz::require(report.events == records->size(), "verification counts other records");
  if (!report.valid) return 0;
  std::string prev(event_log::kZeroHash);
  for (std::size_t i = 0; i < records->size(); ++i) {
    const event_log::EventRecord& r = (*records)[i];
    auto hash = event_log::event_hash(r.seq, r.ts, r.event_type, r.prev_hash, r.payload);
    fuzz::require(r.seq == i + 1 && r.prev_hash == prev && hash && *hash == r.event_hash,
                  "a session found valid has a broken chain");
    prev = r.event_hash;
  }
  fuzz::require(report.last_hash == prev, "a valid session reports another last hash");
  return 0;
}
