/*
 * Validates one package archive, against a contract if one is given, and prints a summary of it.
 * run_test reads the contract first, then validates, and puts the whole report into one string
 * before printing, so a failure at either step returns an error and leaves the console without
 * output. Text taken from the archive passes through printable on its way into that string.
 */
#include "zvpkg-cli/cmd/test_run.hpp"

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/utf8.hpp"
#include "zorvane-core/package/validation.hpp"
#include "zvpkg-cli/cmd/listing.hpp"

namespace zvpkg::cmd::test_run {

namespace validation = zorvane_core::package::validation;
using zorvane_core::error::plain;

namespace {

std::expected<validation::PackageValidationContract, ZorvaneError> read_contract(
    const std::filesystem::path& path) {
  // Any file, a pipe such as `<(...)` included, read as a stream; opened without waiting, so a
  // FIFO without a writer reads as empty.
  auto file = support::files::open_without_waiting(path);
  // A failed open and a failed read end in the same expected, so the one check below reports both
  // with the contract's path.
  auto text = file ? support::files::read_open_text_file(file->get())
                   : std::unexpected(std::move(file.error()));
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

// The values come from the archive: none may move the terminal's cursor or forge a line.
void line(std::string& out, std::string_view label, std::string_view value) {
  // Only the value passes through printable; the label is written as it is, so it has to be a
  // fixed text.
  fmt::format_to(std::back_inserter(out), "{}: {}\n", label, support::utf8::printable(value));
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

  std::string out = fmt::format("package: {}@{}\n", support::utf8::printable(report->package_id),
                                support::utf8::printable(report->version));
  line(out, "kind", report->kind);
  line(out, "capabilities", fmt::format("{}", fmt::join(report->capabilities, ", ")));
  if (report->governance) listing::governance_lines(out, *report->governance, line);
  // Reached only after validation succeeded, since a failure has returned above; that is why
  // "passed" needs no condition.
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
