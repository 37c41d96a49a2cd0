// push's read of a ZIP archive's "package.json" (libarchive, then the flat manifest) on any
// file: the manifest, or an error.
#include <cstdint>

#include "support/testing/fuzz.hpp"
#include "zvpkg-cli/cmd/ridevaz_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = support::testing::fuzz;
  auto manifest =
      zvpkg::cmd::ridevaz_run::read_zip_manifest(fuzz::as_file(fuzz::bytes(data, size)));
  if (!manifest) (void)manifest.error().message();
  return 0;
}
