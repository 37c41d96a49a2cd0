// zvpkg's user configuration, ~/.config/zvpkg/config.toml: any bytes give the endpoint and the
// token, or an error.
#include <cstdint>
#include <optional>

#include "support/testing/fuzz.hpp"
#include "zvpkg-cli/cmd/ridevaz_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = support::testing::fuzz;
  static const bool made =
      std::filesystem::create_directories(fuzz::scratch() / "home/.config/zvpkg");
  fuzz::require(made, "cannot make the configuration directory");
  fuzz::as_file(fuzz::bytes(data, size), "home/.config/zvpkg/config.toml");
  auto config =
      zvpkg::cmd::ridevaz_run::RidevazConfig::resolve(std::nullopt, fuzz::scratch() / "home");
  if (!config) (void)config.error().message();
  return 0;
}
