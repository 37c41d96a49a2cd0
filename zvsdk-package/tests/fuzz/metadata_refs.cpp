// The three metadata documents: the input as each of them in turn, the other two well-formed, so
// that every document's shape check sees it.
#include <cstdint>
#include <string_view>

#include "support/testing/fuzz.hpp"
#include "zvsdk-package/metadata.hpp"

namespace {

constexpr std::string_view kSbom =
    R"({"SPDXID":"S","dataLicense":"L","documentNamespace":"N","name":"n","spdxVersion":"V"})";
constexpr std::string_view kProvenance = R"({"buildType":"t","builder":"b"})";
constexpr std::string_view kNix = R"({"flakeLockDigest":"d","sourceRevision":"r"})";

bool validate(std::string_view sbom, std::string_view provenance, std::string_view nix) {
  auto checked = zvsdk_package::metadata::validate_metadata_refs(sbom, provenance, nix);
  if (!checked) (void)checked.error().message();
  return checked.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool usable = validate(kSbom, kProvenance, kNix);
  support::testing::fuzz::require(usable, "the well-formed documents do not validate");
  const std::string_view input = support::testing::fuzz::bytes(data, size);
  validate(input, kProvenance, kNix);
  validate(kSbom, input, kNix);
  validate(kSbom, kProvenance, input);
  return 0;
}
