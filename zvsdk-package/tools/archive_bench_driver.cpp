// Times the package archive writer and reader on a directory of blob files, for
// scripts/bench-archive.sh.
//
//   archive_bench_driver write <blob-dir> <archive>   load the blobs, then time the write
//   archive_bench_driver read <archive>               time a read that keeps the blobs
//
// Prints "seconds: <s>", "bytes: <n>" and "peak_rss_kib: <k>" (from getrusage).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "zvsdk-package/archive.hpp"

namespace {

namespace archive = zvsdk_package::archive;

zvsdk_package::model::ZvPackageManifest bench_manifest() {
  zvsdk_package::model::ZvPackageManifest m;
  m.schema_version = "1";
  m.package = {"ob.ai.module.bench", "1.0.0", zvsdk_package::model::PackageKind::SemanticModule};
  m.capability_scope.capabilities = {"bench.run"};
  m.refs.payload = {"application/json",
                    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0,
                    "refs/payload.json"};
  return m;
}

void report(double seconds, unsigned long long bytes) {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds: %.3f\nbytes: %llu\npeak_rss_kib: %ld\n", seconds, bytes, usage.ru_maxrss);
}

int usage() {
  std::fprintf(stderr, "usage: archive_bench_driver write <blob-dir> <archive> | read <archive>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  using Clock = std::chrono::steady_clock;
  if (mode == "write" && argc == 4) {
    archive::Blobs blobs;
    unsigned long long bytes = 0;
    for (const auto& file : std::filesystem::directory_iterator(argv[2])) {
      auto data = support::files::read_file(file.path());
      if (!data) {
        std::fprintf(stderr, "%s: %s\n", file.path().c_str(), data.error().text.c_str());
        return 1;
      }
      bytes += data->size();
      blobs.emplace(file.path().filename().string(), std::move(*data));
    }
    const archive::RefFiles refs = {{"payload.json", "{}"}};
    const auto start = Clock::now();
    auto ok = archive::write_package_with_blobs(bench_manifest(), refs, blobs, argv[3]);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!ok) {
      std::fprintf(stderr, "write failed: %s\n", ok.error().message().c_str());
      return 1;
    }
    report(took.count(), bytes);
    return 0;
  }
  if (mode == "read" && argc == 3) {
    const auto start = Clock::now();
    auto read = archive::read_package_contents(argv[2], {.keep_blobs = true});
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!read) {
      std::fprintf(stderr, "read failed: %s\n", read.error().message().c_str());
      return 1;
    }
    unsigned long long bytes = 0;
    for (const auto& [key, data] : read->blobs) bytes += data.size();
    report(took.count(), bytes);
    return 0;
  }
  return usage();
}
