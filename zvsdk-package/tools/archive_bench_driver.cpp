// The step of the archive benchmark (scripts/bench-archive.sh) that no program runs alone, as a
// whole process of its own:
//
//   archive_bench_driver scan <module-dir>   the staging scan of a module directory
//
// Prints what it found, so that the work cannot be skipped.
#include <cstdio>
#include <string>

#include "zvsdk-package/build/staging.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: archive_bench_driver scan <module-dir>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string mode = argv[1];
  if (mode == "scan") {
    auto staged = zvsdk_package::build::staging::scan_staging_dir(argv[2]);
    if (!staged) {
      std::fprintf(stderr, "scan failed: %s\n", staged.error().message().c_str());
      return 1;
    }
    unsigned long long bytes = 0;
    for (const auto& [key, content] : staged->blobs) bytes += content.size();
    std::printf("blobs: %zu\nbytes: %llu\n", staged->blobs.size(), bytes);
    return 0;
  }
  return usage();
}
