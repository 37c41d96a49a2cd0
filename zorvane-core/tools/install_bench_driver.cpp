// Builds a package archive holding large blobs and times its install, for
// scripts/bench-install.sh.
//
//   install_bench_driver make <archive> <total-mib> <count>   one native binary and count - 1
//                                                            skill files, together total-mib
//   install_bench_driver install <archive> <inventory> <store>
//
// Prints "seconds: <s>", "bytes: <n>" and "peak_rss_kib: <k>" (from getrusage).
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/digest.hpp"
#include "zorvane-core/package/install.hpp"
#include "zvsdk-package/archive.hpp"
#include "zvsdk-package/model.hpp"

namespace {

namespace model = zvsdk_package::model;

// Size and digest come from `bytes` and the path from `name`, so a caller must pass the exact text
// stored under that name; a text changed afterwards no longer matches its descriptor.
model::RefDescriptor descriptor(std::string_view name, std::string_view bytes) {
  return {"application/json", support::digest::sha256_digest(bytes), bytes.size(),
          fmt::format("refs/{}", name)};
}

// Bytes that do not compress and cost little to make.
std::string noise(std::size_t size, std::uint64_t seed) {
  // The loop fills whole steps of 8 bytes, so up to 7 bytes at the end stay zero: a size of 20
  // fills bytes 0 to 15 and leaves 4.
  std::string out(size, '\0');
  // A state of zero would stay zero through the shifts and xors; the + 1 makes seed 0 start from
  // 1. Equal seeds give equal bytes on every run.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Shifting takes the lowest byte first, so the result does not depend on the machine's byte
    // order.
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(x >> (8 * b));
  }
  return out;
}

// Holds every blob in memory until the one write at the end, so it needs at least the whole total
// as memory. The order matters: blobs, then the two lists that name them, then the descriptors
// over the finished texts.
int make(const char* archive, std::uint64_t total_mib, std::uint64_t count) {
  model::ZvPackageManifest m;
  m.schema_version = "1";
  m.package = {"ob.ai.module.bench", "1.0.0", model::PackageKind::SemanticModule};
  m.capability_scope.capabilities = {"bench.run"};
  zvsdk_package::archive::RefFiles refs = {
      {"payload.json", "{}"},
      {"ontology.json", "{}"},
      {"sbom.spdx.json",
       R"({"spdxVersion":"SPDX-2.3","dataLicense":"CC0-1.0","SPDXID":"SPDXRef-DOCUMENT",)"
       R"("name":"bench","documentNamespace":"urn:bench"})"},
      {"provenance.json", R"({"builder":"bench","buildType":"urn:bench"})"},
      {"nix.json", R"({"sourceRevision":"r","flakeLockDigest":"sha256:00"})"},
  };
  zvsdk_package::archive::Blobs blobs;
  std::vector<model::SkillAssetEntry> entries;
  std::vector<model::NativeBinaryRef> binaries;
  // The division drops the remainder: 100 MiB over 3 gives 34952533 bytes each, 1 byte short of
  // the total. `count` must not be 0, which main checks.
  const std::size_t each = static_cast<std::size_t>((total_mib << 20) / count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // The index as seed keeps the blobs from repeating one content, since each is stored under its
    // own hash.
    std::string bytes = noise(each, i);
    const std::string hex = support::digest::sha256_hex(bytes);
    const std::string digest = "sha256:" + hex;
    if (i == 0) {
      binaries.push_back({"bench-tool", digest, each, "x86", "linux", "blobs/sha256/" + hex});
    } else {
      entries.push_back(
          {fmt::format("data/part-{:02}.bin", i), digest, each, "blobs/sha256/" + hex});
    }
    // The move gives `bytes` away, so the hash has to be taken before this.
    blobs.emplace(hex, std::move(bytes));
  }
  // Both lists are complete only after the loop, and their texts must be in `refs` before the
  // descriptors below hash them. With a count of 1, the skill "bench" lists no files.
  refs["native_binaries.json"] = model::write_native_binaries(binaries);
  refs["skill_assets.json"] = model::write_skill_assets({{"bench", std::move(entries)}});
  m.refs.payload = descriptor("payload.json", refs["payload.json"]);
  m.refs.ontology = descriptor("ontology.json", refs["ontology.json"]);
  m.refs.sbom = descriptor("sbom.spdx.json", refs["sbom.spdx.json"]);
  m.refs.provenance = descriptor("provenance.json", refs["provenance.json"]);
  m.refs.nix = descriptor("nix.json", refs["nix.json"]);
  m.refs.native_binaries = descriptor("native_binaries.json", refs["native_binaries.json"]);
  m.refs.skill_assets = descriptor("skill_assets.json", refs["skill_assets.json"]);
  auto written = zvsdk_package::archive::write_package_with_blobs(m, refs, blobs, archive);
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}

int install(const char* archive, const char* inventory, const char* store) {
  const auto start = std::chrono::steady_clock::now();
  auto record = zorvane_core::package::install::install_package(archive, inventory, store);
  // Read before the result is checked, so neither error output nor getrusage counts towards the
  // time.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!record) {
    std::fprintf(stderr, "install failed: %s\n", record.error().message().c_str());
    return 1;
  }
  // The peak covers the whole life of the process, not just the call above. As `make` is a
  // separate invocation, its blobs do not raise it.
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds: %.3f\npeak_rss_kib: %ld\n", took.count(), usage.ru_maxrss);
  return 0;
}

// Returns the status so that main can pass it on: 2 for a wrong command line, apart from the 1 of
// failed work.
int usage() {
  std::fprintf(stderr,
               "usage: install_bench_driver make <archive> <total-mib> <count> | install "
               "<archive> <inventory> <store>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return usage();
  const std::string mode = argv[1];
  if (mode == "make") {
    const std::uint64_t total = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t count = std::strtoull(argv[4], nullptr, 10);
    // strtoull gives 0 for text that does not start with a number, so "abc" is refused here too.
    if (total == 0 || count == 0) return usage();
    return make(argv[2], total, count);
  }
  if (mode == "install") return install(argv[2], argv[3], argv[4]);
  return usage();
}
