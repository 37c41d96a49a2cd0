/*
 * Runs the validation of the SBOM, provenance and Nix documents over a table of text triples and
 * compares the exact error message. The rows walk the order of the checks: the SBOM must be there
 * and parse before provenance is looked at, and provenance before Nix. The loop hands each triple
 * to validate_metadata_refs and takes a null message as "must pass".
 */
#include "zvsdk-package/metadata.hpp"

#include <gtest/gtest.h>

namespace {

using zvsdk_package::metadata::validate_metadata_refs;

// The undeclared key "packages" is accepted, so an SBOM may hold more than the five required
// fields.
constexpr std::string_view kSbom =
    R"({"spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": "ob.ai.module.demo", "documentNamespace": "https://example.invalid/x",
        "packages": [{"name": "x"}]})";
constexpr std::string_view kProvenance = R"({"builder": "zvsdk", "buildType": "placeholder"})";
constexpr std::string_view kNix = R"({"sourceRevision": "", "flakeLockDigest": ""})";

// nullopt stands for a ref that the package lacks, which gives a "must include" message; a text
// that is there but does not parse gives "is not valid JSON".
struct Case {
  std::optional<std::string_view> sbom, provenance, nix;
  const char* message;  // nullptr: passes
};

TEST(MetadataRefs, ChecksInOrderWithTheReadersText) {
  // Positions are part of the contract. In {"name": "a", "name": "b"} the second key's closing
  // quote is character 20, the column reported; a short array such as ["r", "d", null] is reported
  // at its closing bracket, column 16.
  const Case cases[] = {
      {kSbom, kProvenance, kNix, nullptr},
      {kSbom, kProvenance, R"({"sourceRevision": "r", "flakeLockDigest": "d", "derivation": null,
                             "outputHash": "h"})",
       nullptr},
      {kSbom, kProvenance, R"(["r", "d", null, null])", nullptr},
      {std::nullopt, std::nullopt, std::nullopt, "package must include an SBOM ref"},
      {kSbom, std::nullopt, kNix, "package must include a provenance ref"},
      {kSbom, kProvenance, std::nullopt, "package must include a Nix metadata ref"},
      // A malformed SBOM is reported before a missing provenance.
      {"", std::nullopt, std::nullopt,
       "SBOM ref is not valid JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"spdxVersion": "", "dataLicense": "", "SPDXID": "", "name": ""})", kProvenance, kNix,
       "SBOM ref is not valid JSON: missing field `documentNamespace` at line 1 column 64"},
      {R"({"spdxVersion": "", "SPDXID": "", "documentNamespace": ""})", kProvenance, kNix,
       "SBOM ref is not valid JSON: missing field `dataLicense` at line 1 column 58"},
      {R"({"name": "a", "name": "b"})", kProvenance, kNix,
       "SBOM ref is not valid JSON: duplicate field `name` at line 1 column 20"},
      {R"(["", "", "", ""])", kProvenance, kNix,
       "SBOM ref is not valid JSON: invalid length 4, expected struct SbomRef with 5 elements at "
       "line 1 column 16"},
      {"\"sbom\"", kProvenance, kNix,
       "SBOM ref is not valid JSON: invalid type: string \"sbom\", expected struct SbomRef at line "
       "1 column 6"},
      {kSbom, R"({"builder": {"id": "x"}, "buildType": ""})", kNix,
       "provenance ref is not valid JSON: invalid type: map, expected a string at line 1 column "
       "13"},
      {kSbom, std::string_view(R"({"builder": "", "buildType": ""} {})"), kNix,
       "provenance ref is not valid JSON: trailing characters at line 1 column 34"},
      {kSbom, R"([""])", kNix,
       "provenance ref is not valid JSON: invalid length 1, expected struct ProvenanceRef with 2 "
       "elements at line 1 column 4"},
      {kSbom, kProvenance, R"({"sourceRevision": "", "flakeLockDigest": "", "derivation": 5})",
       "Nix metadata ref is not valid JSON: invalid type: integer `5`, expected a string at line 1 "
       "column 61"},
      // Positionally the optional fields must still be there.
      {kSbom, kProvenance, R"(["r", "d", null])",
       "Nix metadata ref is not valid JSON: invalid length 3, expected struct NixMetadataRef with "
       "4 elements at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto result = validate_metadata_refs(c.sbom, c.provenance, c.nix);
    const std::string what = std::string(c.sbom.value_or("-")) + " | " +
                             std::string(c.provenance.value_or("-")) + " | " +
                             std::string(c.nix.value_or("-"));
    // The streamed error text is evaluated only when the expectation fails, so error() is not
    // called on a passing result.
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value()) << what << ": " << result.error().message();
    } else {
      // Must be ASSERT: the next line calls error(), which needs a failed result.
      ASSERT_FALSE(result.has_value()) << what;
      EXPECT_EQ(result.error().message(), c.message) << what;
    }
  }
}

}  // namespace
