#include "zvaudit/sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/record_fields.hpp"
#include "support/utf8.hpp"
#include "zvaudit/store.hpp"

namespace zvaudit::sidecar {

namespace {

namespace fs = std::filesystem;
namespace process = support::process;
using support::files::IoError;
using support::record::field;

constexpr std::size_t kHashBlock = 8192;
constexpr unsigned kFileMode = 0600;

// Written in key order, as every object of the log is.
constexpr support::record::Table kSidecarEvidence{
    "SidecarEvidence",
    field<&SidecarEvidence::bytes>("bytes"),
    field<&SidecarEvidence::name>("name"),
    field<&SidecarEvidence::path>("path"),
    field<&SidecarEvidence::sha256>("sha256"),
};

constexpr std::array<std::string_view, 4> kPrincipalShow = {"principal", "show", "--format",
                                                            "json"};
constexpr std::array<std::string_view, 4> kPrincipalValidate = {"principal", "validate", "--format",
                                                                "json"};
constexpr std::array<std::string_view, 5> kPackagesList = {"principal", "packages", "list",
                                                           "--format", "json"};
constexpr std::array<std::string_view, 4> kNodeInfo = {"node", "info", "--format", "json"};
constexpr std::array<std::string_view, 5> kRollbackShow = {"rollback", "show", "governance",
                                                           "--format", "json"};

std::unexpected<AuditError> io_failure(const IoError& e) {
  return std::unexpected(AuditError::io(e));
}

std::string text_of(std::string_view bytes) {
  return support::utf8::decode_lossy(bytes);
}

// Replaces the evidence file whole; a failure to write its content is reported as `kind`.
std::expected<SidecarEvidence, AuditError> write_evidence(const fs::path& session_dir,
                                                          std::string_view name,
                                                          std::string_view bytes,
                                                          AuditError::Kind kind) {
  if (!is_plain_file_name(name)) {
    return std::unexpected(AuditError::plain(
        fmt::format("invalid evidence file name: {}", support::utf8::decode_lossy(name))));
  }
  const fs::path path = session_dir / store::kSidecarsDir / name;
  auto file = support::files::AtomicFile::create(path, kFileMode);
  if (!file) return io_failure(file.error());
  if (auto written = file->write(bytes); !written) {
    return std::unexpected(AuditError{kind, written.error().text});
  }
  if (auto committed = file->commit(); !committed) return io_failure(committed.error());

  // Described from what lies on disk, read back.
  support::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_failure(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(IoError::from_errno(errno));
  auto sha = sha256_fd(fd.get());
  if (!sha) return std::unexpected(sha.error());
  return SidecarEvidence{std::string(name), fmt::format("{}/{}", store::kSidecarsDir, name),
                         std::move(*sha), static_cast<std::uint64_t>(st.st_size)};
}

Value command_value(std::span<const std::string> argv) {
  Value command = Value::array();
  for (const std::string& arg : argv) command.push_back(text_of(arg));
  return command;
}

Value exit_code_value(process::ExitStatus status) {
  const std::optional<int> code = status.exit_code();
  return code ? Value(*code) : Value(nullptr);
}

// The canonical path of the file that `program` starts, found as the start finds it.
std::optional<fs::path> resolve_program(std::string_view program) {
  if (program.empty()) return std::nullopt;
  auto found = process::find_program(program);
  if (!found) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(found->c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

Value version_value(std::string_view program) {
  const std::vector<std::string> argv = {std::string(program), "--version"};
  auto ran = process::run(argv);
  Value out = Value::object();
  if (!ran) {
    out["error"] = ran.error().system.text;
    return out;
  }
  out["status"] = exit_code_value(ran->status);
  out["stderr"] = std::string(support::utf8::trim_white_space(text_of(ran->err)));
  out["stdout"] = std::string(support::utf8::trim_white_space(text_of(ran->out)));
  return out;
}

std::string closure_text(const std::string& target) {
  // A path that looks like an option is handed over as a path.
  const std::string arg = target.starts_with('-') ? "./" + target : target;
  const std::vector<std::string> argv = {"nix-store", "-qR", arg};
  auto ran = process::run(argv);
  if (!ran) return fmt::format("nix-store -qR unavailable: {}\n", ran.error().system.text);
  if (ran->status.success()) return text_of(ran->out);
  const std::optional<int> code = ran->status.exit_code();
  return fmt::format("nix-store -qR failed: status={}\nstderr={}\n",
                     code ? fmt::format("Some({})", *code) : std::string("None"),
                     text_of(ran->err));
}

}  // namespace

const std::array<CompanySnapshot, 5> kCompanySnapshots = {{
    {"company-principal-show.json", kPrincipalShow},
    {"company-principal-validate.json", kPrincipalValidate},
    {"company-governance-packages.json", kPackagesList},
    {"company-node-info.json", kNodeInfo},
    {"company-governance-rollback.json", kRollbackShow},
}};

Value to_json(const SidecarEvidence& evidence) {
  return support::json::write_record(evidence, kSidecarEvidence);
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::expected<std::string, AuditError> sha256_fd(int fd) {
  auto hex = support::digest::fd_sha256_hex(fd, kHashBlock);
  if (!hex) return io_failure(hex.error());
  return std::move(*hex);
}

std::expected<std::string, AuditError> sha256_file(const fs::path& path) {
  // Never waits on a FIFO or reads a device without end.
  auto fd = support::files::open_regular(path);
  if (!fd) return io_failure(fd.error());
  return sha256_fd(fd->get());
}

std::expected<SidecarEvidence, AuditError> write_sidecar(const fs::path& session_dir,
                                                         std::string_view name,
                                                         std::string_view bytes) {
  return write_evidence(session_dir, name, bytes, AuditError::Kind::Io);
}

std::expected<SidecarEvidence, AuditError> write_json_sidecar(const fs::path& session_dir,
                                                              std::string_view name, Value value) {
  support::json::sort_keys(value);
  return write_evidence(session_dir, name, support::json::write_pretty(value) + "\n",
                        AuditError::Kind::Json);
}

std::expected<SidecarEvidence, AuditError> run_company_json_sidecar(
    const fs::path& session_dir, std::string_view name, std::span<const std::string_view> args) {
  std::vector<std::string> argv = {"company"};
  for (std::string_view arg : args) argv.emplace_back(arg);
  auto ran = process::run(argv);
  if (ran && ran->status.success()) return write_sidecar(session_dir, name, ran->out);
  Value record = Value::object();
  record["command"] = command_value(argv);
  if (!ran) {
    record["error"] = ran.error().system.text;
  } else {
    record["status"] = exit_code_value(ran->status);
    record["stdout"] = text_of(ran->out);
    record["stderr"] = text_of(ran->err);
  }
  return write_json_sidecar(session_dir, name, std::move(record));
}

std::expected<Provenance, AuditError> executable_provenance(const fs::path& session_dir,
                                                            std::string_view json_name,
                                                            std::string_view text_name,
                                                            std::string_view program) {
  const std::optional<fs::path> resolved = resolve_program(program);
  Value record = Value::object();
  record["binary_path"] = text_of(program);
  record["binary_realpath"] = resolved ? store::display_text(*resolved) : text_of(program);
  record["binary_sha256"] = nullptr;
  if (resolved) {
    if (auto sha = sha256_file(*resolved)) record["binary_sha256"] = std::move(*sha);
  }
  record["version"] = version_value(program);
  auto written = write_json_sidecar(session_dir, json_name, std::move(record));
  if (!written) return std::unexpected(written.error());

  auto closure = write_sidecar(session_dir, text_name,
                               closure_text(resolved ? resolved->native() : std::string(program)));
  if (!closure) return std::unexpected(closure.error());
  return Provenance{std::move(*written), std::move(*closure)};
}

}  // namespace zvaudit::sidecar
