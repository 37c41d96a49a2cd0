// Verifying a long session log beside hashing the same file: each line is parsed, its payload
// re-encoded with sorted keys and hashed, so verification costs a small multiple of one SHA-256
// pass over the file.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/digest.hpp"
#include "zvaudit/event_log.hpp"
#include "zvaudit/sidecar.hpp"
#include "zvaudit/store.hpp"
#include "zvaudit/verify.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;

// Both the size of the session built and the count that each verification must report.
constexpr std::uint64_t kEvents = 1'000'000;

// A complete session of kEvents events, almost all of them heartbeats, as a long run leaves it.
struct LongSession {
  fs::path dir;
  std::uint64_t bytes = 0;

  // Writes the log through the store's own writer, one append per event, so the session has real
  // hashes and sequence numbers. Any failed append throws.
  LongSession() {
    // The process id keeps runs side by side apart. The destructor relies on this depth: two
    // folders below the one named after the process.
    dir = fs::temp_directory_path() / fmt::format("zv-verify-bench-{}", ::getpid()) / "sessions" /
          "0189d4c2-7b1e-7cde-9a12-3456789abcde";
    auto writer = zvaudit::store::create_session(dir, dir.filename().string());
    if (!writer) throw std::runtime_error(writer.error().message());
    // Going on after a failed append would leave a gap, because the writer's sequence number
    // advances even then.
    auto append = [&](std::string_view type, json::Value payload) {
      if (!writer->append(type, std::move(payload))) throw std::runtime_error("append failed");
    };
    // Writes a small file holding its own name and returns its description for a payload, so the
    // file is on disk before the event that names it is appended.
    auto evidence = [&](std::string_view name) {
      return zvaudit::sidecar::to_json(
          *zvaudit::sidecar::write_sidecar(dir, name, fmt::format("{{\"file\":\"{}\"}}\n", name)));
    };
    append("session.started",
           json::Value{{"agent_tool", "codex"}, {"audit_session_id", dir.filename().string()}});
    json::Value sidecars = json::Value::array();
    for (const auto& s : zvaudit::sidecar::kCompanySnapshots) sidecars.push_back(evidence(s.file));
    append("company.metadata.snapshot", json::Value{{"sidecars", sidecars}});
    append("agent_tool.provenance.launch",
           json::Value{{"agent_tool", "codex"},
                       {"nix_closure", evidence("nix-closure-launch.txt")},
                       {"provenance", evidence("agent-tool-launch.json")}});
    append(
        "process.started",
        json::Value{{"command", json::Value::array({"codex", "exec", "--json"})}, {"pid", 123456}});
    // Four events come before the heartbeats and four after, so 999992 heartbeats make up the
    // million. Adding or removing another event means changing the 8, or the count check in
    // BM_VerifySession fails.
    const std::uint64_t heartbeats = kEvents - 8;  // beside the run's eight other events
    for (std::uint64_t i = 1; i <= heartbeats; ++i) {
      append("heartbeat", json::Value{{"elapsed_ms", i * 5000}, {"pid", 123456}});
    }
    append("agent_tool.provenance.final",
           json::Value{{"agent_tool", "codex"},
                       {"nix_closure", evidence("nix-closure-final.txt")},
                       {"provenance", evidence("agent-tool-final.json")}});
    append("process.exited", json::Value{{"duration_ms", heartbeats * 5000},
                                         {"exit_code", 0},
                                         {"pid", 123456},
                                         {"success", true}});
    append("session.completed", json::Value{{"exit_code", 0}});
    append("report.generated", json::Value{{"path", (dir / "report.json").string()}});
    // Taken after the last append, when the log has its final size; both benchmarks derive their
    // byte rate from it.
    bytes = fs::file_size(dir / "events.jsonl");
  }
  ~LongSession() {
    // The error code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    // Up from the session folder to "sessions", then to the folder named after the process, which
    // goes with all its content.
    fs::remove_all(dir.parent_path().parent_path(), ignored);
  }
};

// Built on the first call and removed at program exit, so the costly million appends happen once
// for both benchmarks. Each calls it before its timed loop, which keeps the building out of the
// results.
const LongSession& session() {
  static const LongSession s;
  return s;
}

void BM_VerifySession(benchmark::State& state) {
  const LongSession& s = session();
  for (auto _ : state) {
    const auto report = zvaudit::verify::verify_dir(s.dir);
    // The count is checked as well as validity, so a shorter log that verifies cannot pass for the
    // full one.
    if (!report.valid || report.events != kEvents) {
      state.SkipWithError("the session does not verify");
      break;
    }
    benchmark::DoNotOptimize(report.last_hash.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
  // Counts the log's bytes alone, without the evidence files, so that the rate compares directly
  // with the hashing benchmark.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.bytes));
}

// The anchor: one SHA-256 pass over the same log file.
void BM_Sha256OfTheLog(benchmark::State& state) {
  const LongSession& s = session();
  for (auto _ : state) {
    auto digest = support::digest::file_sha256_digest(s.dir / "events.jsonl");
    if (!digest) {
      state.SkipWithError("cannot hash the log");
      break;
    }
    benchmark::DoNotOptimize(digest->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.bytes));
}

// Registered first, so the plain hash is reported above the verification it is the measure for.
BENCHMARK(BM_Sha256OfTheLog)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VerifySession)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
