#include "zvaudit/sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// Of each stream of an outside program a record keeps at most this much.
constexpr std::size_t kKeptOutput = std::size_t{1} << 20;
constexpr std::size_t kTextBlock = std::size_t{1} << 16;
// Readable and writable by the owner alone, since evidence holds raw program output.
constexpr unsigned kFileMode = 0600;

// Written in key order, as every object of the log is.
constexpr support::record::Table kSidecarEvidence{
    "SidecarEvidence",
    field<&SidecarEvidence::bytes>("bytes"),
    field<&SidecarEvidence::name>("name"),
    field<&SidecarEvidence::path>("path"),
    field<&SidecarEvidence::sha256>("sha256"),
};

// Arguments only: run_company_json_sidecar puts "company" in front, so this one runs `company
// principal show --format json`. The array size is part of the type and has to change with the
// list.
constexpr std::array<std::string_view, 4> kPrincipalShow = {"principal", "show", "--format",
                                                            "json"};
constexpr std::array<std::string_view, 4> kPrincipalValidate = {"principal", "validate", "--format",
                                                                "json"};
constexpr std::array<std::string_view, 5> kPackagesList = {"principal", "packages", "list",
                                                           "--format", "json"};
constexpr std::array<std::string_view, 4> kNodeInfo = {"node", "info", "--format", "json"};
constexpr std::array<std::string_view, 5> kRollbackShow = {"rollback", "show", "governance",
                                                           "--format", "json"};

// The result converts to an expected of whatever value type the caller returns, so one helper
// serves them all.
std::unexpected<AuditError> io_failure(const IoError& e) {
  return std::unexpected(AuditError::io(e));
}

// Arguments and program output can hold arbitrary bytes, while JSON strings must be UTF-8.
// Decoding does not fail on bad bytes, so the recorded text can differ from them.
std::string text_of(std::string_view bytes) {
  return support::utf8::decode_lossy(bytes);
}

std::expected<fs::path, AuditError> evidence_path(const fs::path& session_dir,
                                                  std::string_view name) {
  if (!is_plain_file_name(name)) {
    return std::unexpected(AuditError::plain(
        fmt::format("invalid evidence file name: {}", support::utf8::decode_lossy(name))));
  }
  return session_dir / store::kSidecarsDir / name;
}

// The record of an evidence file just written, from what lies on disk, read back.
std::expected<SidecarEvidence, AuditError> describe(const fs::path& path, std::string_view name) {
  support::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_failure(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(IoError::from_errno(errno));
  auto sha = sha256_fd(fd.get());
  if (!sha) return std::unexpected(sha.error());
  return SidecarEvidence{std::string(name), fmt::format("{}/{}", store::kSidecarsDir, name),
                         std::move(*sha), static_cast<std::uint64_t>(st.st_size)};
}

// Replaces the evidence file whole; a failure to write its content is reported as `kind`.
std::expected<SidecarEvidence, AuditError> write_evidence(const fs::path& session_dir,
                                                          std::string_view name,
                                                          std::string_view bytes,
                                                          AuditError::Kind kind) {
  auto path = evidence_path(session_dir, name);
  if (!path) return std::unexpected(path.error());
  auto file = support::files::AtomicFile::create(*path, kFileMode);
  if (!file) return io_failure(file.error());
  if (auto written = file->write(bytes); !written) {
    return std::unexpected(AuditError{kind, written.error().text});
  }
  if (auto committed = file->commit(); !committed) return io_failure(committed.error());
  return describe(*path, name);
}

// A captured stream as a record holds it: its text (invalid UTF-8 replaced, trimmed when asked),
// and, when only its first bytes were kept, those cut back to a whole character and followed by
// how many raw bytes were not kept.
std::string captured_text(std::string_view kept, std::uint64_t total, bool trim) {
  const bool cut = total > kept.size();
  if (cut) kept.remove_suffix(support::utf8::incomplete_tail(kept));
  std::string text = support::utf8::decode_lossy(kept);
  if (trim) text = std::string(support::utf8::trim_white_space(text));
  if (cut) text += fmt::format(" [output truncated: {} bytes not kept]", total - kept.size());
  return text;
}

// An outside program that ran but whose output could not be taken (read, or copied to its
// evidence file) is an error of the evidence, never a program that failed to start.
bool failed_to_start(const process::ProcessError& e) {
  return e.kind == process::ProcessError::Kind::NotFound ||
         e.kind == process::ProcessError::Kind::Start;
}

// Runs `argv` capturing both streams (of each at most kKeptOutput bytes kept); with `spool`, all
// of standard output goes to that file as it comes.
std::expected<process::Finished, process::ProcessError> run_helper(
    std::span<const std::string> argv, const support::files::AtomicFile* spool = nullptr) {
  return process::run(argv, {.keep = kKeptOutput, .copy_out = spool ? spool->fd() : -1});
}

// Writes the text of `spool` (what a program printed) to the evidence file `path` as text:
// invalid UTF-8 replaced, read and written in blocks. Output that is UTF-8 already becomes the
// evidence file as it is.
std::expected<SidecarEvidence, AuditError> commit_as_text(support::files::AtomicFile spool,
                                                          const fs::path& path,
                                                          std::string_view name) {
  std::vector<char> block(kTextBlock);
  auto for_each_block = [&](auto&& take) -> std::expected<bool, AuditError> {
    std::string carry;
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(spool.fd(), block.data(), block.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_failure(IoError::from_errno(errno));
      }
      if (n == 0) return take(std::string_view(carry));
      at += n;
      carry.append(block.data(), static_cast<std::size_t>(n));
      const std::size_t whole = carry.size() - support::utf8::incomplete_tail(carry);
      auto more = take(std::string_view(carry).substr(0, whole));
      if (!more || !*more) return more;
      carry.erase(0, whole);
    }
  };
  bool valid = true;
  auto checked = for_each_block([&](std::string_view text) -> std::expected<bool, AuditError> {
    valid = support::utf8::valid(text);
    return valid;
  });
  if (!checked) return std::unexpected(checked.error());
  if (valid) {
    if (auto committed = spool.commit(); !committed) return io_failure(committed.error());
    return describe(path, name);
  }
  auto file = support::files::AtomicFile::create(path, kFileMode);
  if (!file) return io_failure(file.error());
  auto copied = for_each_block([&](std::string_view bytes) -> std::expected<bool, AuditError> {
    if (auto written = file->write(support::utf8::decode_lossy(bytes)); !written) {
      return io_failure(written.error());
    }
    return true;
  });
  if (!copied) return std::unexpected(copied.error());
  if (auto committed = file->commit(); !committed) return io_failure(committed.error());
  return describe(path, name);
}

// One array element per argument keeps the boundaries that a joined command line would lose.
Value command_value(std::span<const std::string> argv) {
  Value command = Value::array();
  for (const std::string& arg : argv) command.push_back(text_of(arg));
  return command;
}

// Null records a process that ended without an exit code, which keeps it apart from a code of 0.
Value exit_code_value(process::ExitStatus status) {
  const std::optional<int> code = status.exit_code();
  return code ? Value(*code) : Value(nullptr);
}

// The canonical path of the file that `program` starts, found as the start finds it.
std::optional<fs::path> resolve_program(std::string_view program) {
  if (program.empty()) return std::nullopt;
  auto found = process::find_program(program);
  if (!found) return std::nullopt;
  // With a null buffer realpath allocates the result by malloc, so it has to be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(found->c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

std::expected<Value, AuditError> version_value(std::string_view program) {
  const std::vector<std::string> argv = {std::string(program), "--version"};
  auto ran = run_helper(argv);
  Value out = Value::object();
  if (!ran) {
    if (!failed_to_start(ran.error())) return io_failure(ran.error().system);
    out["error"] = ran.error().system.text;
    return out;
  }
  out["status"] = exit_code_value(ran->status);
  out["stderr"] = captured_text(ran->err, ran->err_bytes, true);
  out["stdout"] = captured_text(ran->out, ran->out_bytes, true);
  return out;
}

// The closure text of `target` as the evidence file `name`: what nix-store printed, spooled to
// the file while it runs, or a line on how it failed.
std::expected<SidecarEvidence, AuditError> write_closure(const fs::path& session_dir,
                                                         std::string_view name,
                                                         const std::string& target) {
  auto path = evidence_path(session_dir, name);
  if (!path) return std::unexpected(path.error());
  auto spool = support::files::AtomicFile::create(*path, kFileMode);
  if (!spool) return io_failure(spool.error());
  // A path that looks like an option is handed over as a path.
  const std::string arg = target.starts_with('-') ? "./" + target : target;
  const std::vector<std::string> argv = {"nix-store", "-qR", arg};
  auto ran = run_helper(argv, &*spool);
  if (!ran) {
    if (!failed_to_start(ran.error())) return io_failure(ran.error().system);
    return write_sidecar(session_dir, name,
                         fmt::format("nix-store -qR unavailable: {}\n", ran.error().system.text));
  }
  if (ran->status.success()) return commit_as_text(std::move(*spool), *path, name);
  const std::optional<int> code = ran->status.exit_code();
  return write_sidecar(session_dir, name,
                       fmt::format("nix-store -qR failed: status={}\nstderr={}\n",
                                   code ? fmt::format("Some({})", *code) : std::string("None"),
                                   captured_text(ran->err, ran->err_bytes, false)));
}

}  // namespace

// Pairs each evidence file name with the arguments that produce it. Names must stay distinct,
// because write_evidence replaces a file that already has the name.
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

// Accepts exactly one path component. The explicit length 2 keeps the NUL in the search set, where
// a plain literal would end before it; a NUL in a name would cut it short at c_str().
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Borrows the descriptor; the caller keeps ownership and closes it. Writing and verifying both
// hash through here, so their digests can be compared as text.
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
  // Sorting makes the text, and so its hash, independent of the order in which callers set keys:
  // "status", "stdout", "stderr" comes out as "status", "stderr", "stdout".
  support::json::sort_keys(value);
  return write_evidence(session_dir, name, support::json::write_pretty(value) + "\n",
                        AuditError::Kind::Json);
}

std::expected<SidecarEvidence, AuditError> run_company_json_sidecar(
    const fs::path& session_dir, std::string_view name, std::span<const std::string_view> args) {
  auto path = evidence_path(session_dir, name);
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> argv = {"company"};
  for (std::string_view arg : args) argv.emplace_back(arg);
  // Standard output goes to a temporary file beside the evidence while the program runs: only
  // its exit status tells whether it becomes the evidence file.
  auto spool = support::files::AtomicFile::create(*path, kFileMode);
  if (!spool) return io_failure(spool.error());
  auto ran = run_helper(argv, &*spool);
  if (ran && ran->status.success()) {
    if (auto committed = spool->commit(); !committed) return io_failure(committed.error());
    return describe(*path, name);
  }
  Value record = Value::object();
  record["command"] = command_value(argv);
  if (!ran) {
    if (!failed_to_start(ran.error())) return io_failure(ran.error().system);
    record["error"] = ran.error().system.text;
  } else {
    record["status"] = exit_code_value(ran->status);
    record["stdout"] = captured_text(ran->out, ran->out_bytes, false);
    record["stderr"] = captured_text(ran->err, ran->err_bytes, false);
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
  auto version = version_value(program);
  if (!version) return std::unexpected(version.error());
  record["version"] = std::move(*version);
  auto written = write_json_sidecar(session_dir, json_name, std::move(record));
  if (!written) return std::unexpected(written.error());

  auto closure =
      write_closure(session_dir, text_name, resolved ? resolved->native() : std::string(program));
  if (!closure) return std::unexpected(closure.error());
  return Provenance{std::move(*written), std::move(*closure)};
}

}  // namespace zvaudit::sidecar
