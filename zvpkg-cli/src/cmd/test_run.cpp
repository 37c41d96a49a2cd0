/*
 * Checks a package file against an optional contract and prints a report. The contract, if one is
 * named, is read and parsed first, then handed to the validator with the package path, and the
 * resulting report is turned into label and value lines. A failure on the way returns an error
 * before the console is written to, so output appears only for a package that passed.
 */
#include "zvpkg-cli/cmd/test_run.hpp"

#include <fmt/format.h>

#include "support/files.hpp"
#include "zorvane-core/package/validation.hpp"
#include "zvpkg-cli/cmd/listing.hpp"

namespace zvpkg::cmd::test_run {

namespace validation = zorvane_core::package::validation;
using zorvane_core::error::plain;

namespace {

// Both failures name the contract's path, which sets them apart from errors about the package.
std::expected<validation::PackageValidationContract, ZorvaneError> read_contract(
    const std::filesystem::path& path) {
  auto text = support::files::read_text_file(path);
  if (!text) {
    return std::unexpected(
        plain(fmt::format("failed to read contract {}: {}", path.string(), text.error().text)));
  }
  auto contract = validation::parse_contract(*text);
  if (!contract) {
    return std::unexpected(
        plain(fmt::format("invalid contract {}: {}", path.string(), contract.error().message())));
  }
  return std::move(*contract);
}

// Also passed to governance_lines as a callback, so its signature has to suit that call.
void line(std::string& out, std::string_view label, std::string_view value) {
  fmt::format_to(std::back_inserter(out), "{}: {}\n", label, value);
}

}  // namespace

Result run_test(const test::TestArgs& args, Console& console) {
  std::optional<validation::PackageValidationContract> contract;
  if (args.contract) {
    auto read = read_contract(*args.contract);
    if (!read) return std::unexpected(std::move(read.error()));
    contract = std::move(*read);
  }
  auto report = validation::validate_package_file(args.file, contract);
  if (!report) return std::unexpected(plain(report.error()));

  std::string out =
      fmt::format("package: {}@{}\nkind: {}\ncapabilities: {}\n", report->package_id,
                  report->version, report->kind, fmt::join(report->capabilities, ", "));
  if (report->governance) listing::governance_lines(out, *report->governance, line);
  // Fixed text apart from the two counts: the validator has returned a report by now, so the
  // validation line needs no test.
  fmt::format_to(std::back_inserter(out),
                 "signatures: {}\nattestations: {}\n"
                 "validation: passed\n"
                 "lifecycle-boundary: source -> release -> test -> register -> certify -> "
                 "authorize\n"
                 "runtime-execution: not performed\n",
                 report->signature_count, report->attestation_count);
  console.out << out;
  return {};
}

}  // namespace zvpkg::cmd::test_run
