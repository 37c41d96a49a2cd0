#include "zvpkg-cli/cmd/ridevaz_run.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/record_fields.hpp"
#include "support/toml_read.hpp"
#include "support/utf8.hpp"
#include "zorvane-core/package/install.hpp"
#include "zvpkg-cli/spinner.hpp"
#include "zvpkg-cli/zip.hpp"

#ifndef ZVPKG_RIDEVAZ_URL
#error "ZVPKG_RIDEVAZ_URL must name the built-in Ridevaz endpoint"
#endif

namespace zvpkg::cmd::ridevaz_run {

using Kind = RidevazError::Kind;
using support::record::field;
using support::record::Presence;
using support::record::Table;

namespace {

std::unexpected<RidevazError> failure(Kind kind, std::string subject = {}, std::string detail = {},
                                      long status = 0) {
  return std::unexpected(RidevazError{kind, std::move(subject), std::move(detail), status});
}

}  // namespace

// What subject and detail hold depends on the kind: for PackageNotFound they are the id and
// version, for DigestMismatch the expected and the actual digest. Only Unexpected uses status.
std::string RidevazError::message() const {
  switch (kind) {
    case Kind::ConfigRead:
      return fmt::format("failed to read config: {}", subject);
    case Kind::ConfigInvalid:
      return fmt::format("invalid config file: {}", subject);
    case Kind::NoToken:
      return "RIDEVAZ_API_TOKEN not set and ~/.config/zvpkg/config.toml has no [factory] token";
    case Kind::InvalidRef:
      return fmt::format("invalid package ref '{}' — expected format: <id>@<version>", subject);
    case Kind::RequestFailed:
      return fmt::format("request failed: {}", subject);
    case Kind::PackageNotFound:
      return fmt::format("package not found: {}@{}", subject, detail);
    case Kind::AuthFailed:
      return "authentication failed — check your RIDEVAZ_API_TOKEN";
    case Kind::Unexpected:
      return fmt::format("unexpected error ({}): {}", status, subject);
    case Kind::BodyRead:
      return fmt::format("failed to read response body: {}", subject);
    case Kind::DigestMismatch:
      return fmt::format("digest mismatch — expected {}, got {} (file not saved)", subject, detail);
    case Kind::WriteFailed:
      return fmt::format("failed to write {}: {}", subject, detail);
    case Kind::FileNotFound:
      return fmt::format("file not found: {}", subject);
    case Kind::CannotOpen:
      return fmt::format("cannot open {}: {}", subject, detail);
    case Kind::NotZip:
      return fmt::format("not a valid .zvpkg ZIP: {}", subject);
    case Kind::ManifestMissing:
      return "package.json not found in .zvpkg";
    case Kind::ManifestRead:
      return fmt::format("failed to read package.json: {}", subject);
    case Kind::ManifestInvalid:
      return fmt::format("invalid package.json: {}", subject);
    case Kind::PackageIdRequired:
      return "--package-id required (no package_id in package.json)";
    case Kind::VersionRequired:
      return "--version required (no version in package.json)";
    case Kind::KindRequired:
      return "--kind required (no kind in package.json)";
    case Kind::FileRead:
      return fmt::format("failed to read file: {}", subject);
    case Kind::Mime:
      return fmt::format("mime error: {}", subject);
    case Kind::PushUpstreamFailed:
      return "ridevaz could not push to OCI registry (502)";
    case Kind::InvalidResponse:
      return fmt::format("invalid response body: {}", subject);
  }
  // Reached only if kind holds a value outside the cases above. With no default label, a compiler
  // can warn when a new kind has no text here.
  return subject;
}

std::string_view default_endpoint() {
  return ZVPKG_RIDEVAZ_URL;
}

// ---- configuration

constexpr Table kRidevazSection{
    "RidevazSection",
    field<&RidevazSection::url>("url", Presence::Optional),
    field<&RidevazSection::token>("token", Presence::Optional),
};
// Every field is optional here and in the section's table, so a file without a token still parses
// and resolve() reports NoToken, not ConfigInvalid.
constexpr Table kConfigFile{
    "ConfigFile",
    field<&ConfigFile::factory>("factory", Presence::Optional),
};

// Readers of the records, found by argument-dependent lookup.
bool read_toml(support::toml::Reader& r, const support::toml::Node& node, RidevazSection& out) {
  return support::toml::read_record(r, node, out, kRidevazSection);
}
bool read_toml(support::toml::Reader& r, const support::toml::Node& node, ConfigFile& out) {
  return support::toml::read_record(r, node, out, kConfigFile);
}

namespace {

// A value that is not valid UTF-8 counts as unset, so resolve() goes on to the config file. The
// text is copied because later changes to the environment can invalidate what getenv returned.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !support::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

// HOME when set and not empty, else the home directory of the user's account entry.
std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  return zorvane_core::package::install::account_home();
}

bool regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<RidevazConfig, RidevazError> RidevazConfig::resolve() {
  return resolve(env_text("RIDEVAZ_API_TOKEN"), home_directory());
}

std::expected<RidevazConfig, RidevazError> RidevazConfig::resolve(
    const std::optional<std::string>& env_token, const std::optional<std::filesystem::path>& home) {
  if (env_token && !env_token->empty()) {
    return RidevazConfig{std::string(default_endpoint()), *env_token};
  }
  if (home) {
    const std::filesystem::path path = *home / ".config/zvpkg/config.toml";
    if (regular_file(path)) {
      // Opened as a regular file only, without waiting: what stands there may have changed
      // since the check.
      auto file = support::files::open_regular(path);
      if (!file) return failure(Kind::ConfigRead, file.error().message());
      auto text = support::files::read_open_file(file->get());
      if (!text) return failure(Kind::ConfigRead, text.error().message());
      auto config = support::toml::read_document<ConfigFile>(*text);
      if (!config) return failure(Kind::ConfigInvalid, config.error().message());
      if (config->factory && config->factory->token && !config->factory->token->empty()) {
        return RidevazConfig{config->factory->url.value_or(std::string(default_endpoint())),
                             *config->factory->token};
      }
    }
  }
  return failure(Kind::NoToken);
}

// Trailing slashes are stripped because the request URLs append a path that starts with one: a
// base ending in "/api//" becomes "/api", and a single slash follows it.
RidevazClient::RidevazClient(RidevazConfig config)
    : base_url_(std::move(config.url)), token_(std::move(config.token)) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

// ---- references

std::expected<PackageRef, RidevazError> parse_package_ref(std::string_view text) {
  // Both parts go into a URL path and a file name, so separators, dot names and control characters
  // are refused. The cast matters: where char is signed, the bytes of non-ASCII text are negative
  // and would fall under the 0x20 test.
  auto usable = [](std::string_view part) {
    return !part.empty() && part != "." && part != ".." && std::ranges::none_of(part, [](char c) {
      auto b = static_cast<unsigned char>(c);
      return c == '/' || c == '\\' || b < 0x20 || b == 0x7f;
    });
  };
  const auto at = text.find('@');
  if (at == std::string_view::npos || !usable(text.substr(0, at)) || !usable(text.substr(at + 1))) {
    return failure(Kind::InvalidRef, std::string(text));
  }
  return PackageRef{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::string encode_path_segment(std::string_view text) {
  // The characters besides letters and digits that RFC 3986 allows unescaped in a path segment. A
  // slash becomes %2F and a % becomes %25, so text that already looks escaped comes out unchanged
  // after one decoding. Other bytes are escaped one by one: é in UTF-8 gives %C3%A9.
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string download_url(std::string_view base_url, const PackageRef& ref) {
  return fmt::format("{}/packages/{}/{}/download", base_url, encode_path_segment(ref.id),
                     encode_path_segment(ref.version));
}

std::string pull_file_name(const PackageRef& ref) {
  std::string id = ref.id;
  std::ranges::replace(id, '.', '-');
  return fmt::format("{}-{}.zvpkg", id, ref.version);
}

// ---- push metadata

constexpr Table kPackageManifest{
    "PackageManifest",
    field<&PackageManifest::package_id>("package_id", Presence::Optional),
    field<&PackageManifest::version>("version", Presence::Optional),
    field<&PackageManifest::kind>("kind", Presence::Optional),
    field<&PackageManifest::capability_scope>("capability_scope", Presence::Optional),
    field<&PackageManifest::source_revision>("source_revision", Presence::Optional),
};

bool read_json(support::json::Reader& r, PackageManifest& out) {
  return support::json::read_record(r, out, kPackageManifest);
}

constexpr Table kPushMetadata{
    "PushMetadata",
    field<&PushMetadata::package_id>("package_id"),
    field<&PushMetadata::version>("version"),
    field<&PushMetadata::kind>("kind"),
    field<&PushMetadata::capability_scope>("capability_scope").omit_if_empty(),
    field<&PushMetadata::source_revision>("source_revision"),
};

namespace {

struct PushResponse {
  std::string package_id;
  std::string version;
  std::string oci_reference;
};

constexpr Table kPushResponse{
    "PushResponse",
    field<&PushResponse::package_id>("package_id"),
    field<&PushResponse::version>("version"),
    field<&PushResponse::oci_reference>("oci_reference"),
};

bool read_json(support::json::Reader& r, PushResponse& out) {
  return support::json::read_record(r, out, kPushResponse);
}

}  // namespace

// Maps the reader's error kinds to those shown to the user, so a file that cannot be opened, one
// that is no ZIP and an archive without package.json stay distinct. The read is bounded by
// kManifestLimit, so an oversized entry ends as an error.
std::expected<PackageManifest, RidevazError> read_zip_manifest(const std::filesystem::path& file) {
  using ZipKind = zip::ZipError::Kind;
  auto text = zip::read_member(file, "package.json", kManifestLimit);
  if (!text) {
    const zip::ZipError& e = text.error();
    switch (e.kind) {
      case ZipKind::Open:
        return failure(Kind::CannotOpen, file.string(), e.detail);
      case ZipKind::Format:
        return failure(Kind::NotZip, e.detail);
      case ZipKind::Missing:
        return failure(Kind::ManifestMissing);
      case ZipKind::Read:
        return failure(Kind::ManifestRead, e.detail);
      case ZipKind::TooLarge:
        return failure(Kind::ManifestRead, "entry exceeds 16 MiB");
    }
  }
  // Checked before parsing, so bad bytes are reported as a read failure and not as invalid JSON.
  if (!support::utf8::valid(*text)) {
    return failure(Kind::ManifestRead, "stream did not contain valid UTF-8");
  }
  auto manifest = support::json::read_document<PackageManifest>(*text);
  if (!manifest) return failure(Kind::ManifestInvalid, manifest.error().message());
  return std::move(*manifest);
}

std::string PushMetadata::to_json() const {
  return support::json::write_compact(support::json::write_record(*this, kPushMetadata));
}

// An option wins over the manifest, field by field. Missing values are reported one at a time, in
// the order package id, version, kind.
std::expected<PushMetadata, RidevazError> resolve_push_metadata(const ridevaz::PushArgs& args) {
  PackageManifest manifest;
  // With all three required options given, the archive is not opened and manifest stays empty, so
  // the capability scope and source revision come from the options alone. If one is missing, an
  // unreadable manifest fails the push.
  if (!args.package_id || !args.version || !args.kind) {
    auto read = read_zip_manifest(args.file);
    if (!read) return std::unexpected(std::move(read.error()));
    manifest = std::move(*read);
  }
  PushMetadata metadata;
  // Tests whether the option is present, not whether it has text: an option given as an empty
  // string still beats the manifest.
  auto take = [](const std::optional<std::string>& option,
                 std::optional<std::string>& from_manifest) {
    return option ? option : std::move(from_manifest);
  };
  auto package_id = take(args.package_id, manifest.package_id);
  if (!package_id) return failure(Kind::PackageIdRequired);
  auto version = take(args.version, manifest.version);
  if (!version) return failure(Kind::VersionRequired);
  auto kind = take(args.kind, manifest.kind);
  if (!kind) return failure(Kind::KindRequired);
  metadata.package_id = std::move(*package_id);
  metadata.version = std::move(*version);
  metadata.kind = std::move(*kind);
  // A list from the options replaces the manifest's list and is not merged with it. An empty list
  // counts as not given.
  if (!args.capabilities.empty()) {
    metadata.capability_scope = args.capabilities;
  } else if (manifest.capability_scope) {
    metadata.capability_scope = std::move(*manifest.capability_scope);
  }
  metadata.source_revision = take(args.source_revision, manifest.source_revision);
  return metadata;
}

// ---- the exchanges

namespace {

// The most of a reply's body that goes into a message; the rest is read and only counted.
constexpr std::size_t kMessageLimit = std::size_t{64} << 10;
// The largest push reply that is read as its JSON document.
constexpr std::size_t kReplyLimit = std::size_t{1} << 20;

// What every exchange keeps of the final response: its head (which stops the spinner) and,
// unless it is a download being saved, the start of its body.
class Received : public http::ResponseHandler {
 public:
  explicit Received(spinner::Spinner& spinner) : spinner_(spinner) {}
  void on_head(const http::ResponseHead& h) override {
    spinner_.stop();
    head = h;
  }
  bool on_body(std::string_view bytes) override {
    const std::size_t room = keep_ - std::min(keep_, body.size());
    const std::string_view kept = bytes.substr(0, room);
    body.append(kept);
    beyond += bytes.size() - kept.size();
    if (beyond > 0 && whole_) {
      too_large = true;
      return false;
    }
    return true;
  }

  // The body as the text of a message, safe on a terminal: at most kMessageLimit bytes of it,
  // then how many bytes more there were.
  std::string message_text() const {
    if (beyond == 0) return support::utf8::printable(body);
    const std::string_view shown(body.data(), body.size() - support::utf8::incomplete_tail(body));
    return fmt::format("{} [… {} more bytes]", support::utf8::printable(shown),
                       beyond + (body.size() - shown.size()));
  }

  std::optional<http::ResponseHead> head;
  std::string body;          // the start of the body, up to the limit
  std::uint64_t beyond = 0;  // how many bytes of the body came after it
  bool too_large = false;    // the body had to be whole and was longer: the transfer stopped

 protected:
  // Keeps up to `bytes` of the body; with `whole`, a longer body stops the transfer.
  void limit(std::size_t bytes, bool whole) {
    keep_ = bytes;
    whole_ = whole;
  }

 private:
  spinner::Spinner& spinner_;
  std::size_t keep_ = kMessageLimit;
  bool whole_ = false;
};

// The reply to a push: read whole as JSON after a success status, up to kReplyLimit.
class PushReply final : public Received {
 public:
  using Received::Received;
  void on_head(const http::ResponseHead& h) override {
    Received::on_head(h);
    if (h.status == 200 || h.status == 201 || h.status == 202) limit(kReplyLimit, true);
  }
};

// The body of a successful download: hashed as it arrives and written to a temporary file
// beside the target, which takes its place only after the digest check.
class Download final : public Received {
 public:
  Download(spinner::Spinner& spinner, std::filesystem::path target)
      : Received(spinner), target_(std::move(target)) {}

  void on_head(const http::ResponseHead& h) override {
    Received::on_head(h);
    if (h.status != 200) return;
    saving_ = true;
    // The name is predictable: a link planted there is replaced, never written through.
    if (auto file = support::files::AtomicFile::create(target_, {.replace_links = true})) {
      file_.emplace(std::move(*file));
    } else {
      write_error_ = file.error();
    }
  }

  bool on_body(std::string_view bytes) override {
    if (!saving_) return Received::on_body(bytes);
    // Hashing does not depend on the write, so the digest covers the full body even after file_
    // has been dropped.
    hash_.update(bytes);
    if (file_) {
      if (auto written = file_->write(bytes); !written) {
        write_error_ = written.error();
        file_.reset();
      }
    }
    // After a write error the body is still read to its end: a broken transfer and a digest
    // mismatch are reported before the write error.
    return true;
  }

  std::string digest() { return std::string(support::digest::kPrefix) + hash_.finish_hex(); }

  // Renames the file into place, or gives the first write error.
  std::expected<void, support::files::IoError> commit() {
    // Once a 200 head has arrived, either write_error_ or file_ is set, so testing the error first
    // is what makes the dereference below valid. Call this only after such a head.
    if (write_error_) return std::unexpected(*write_error_);
    return file_->commit();
  }

 private:
  std::filesystem::path target_;
  bool saving_ = false;
  support::digest::Sha256 hash_;
  std::optional<support::files::AtomicFile> file_;
  std::optional<support::files::IoError> write_error_;
};

// The final head, and why its body could not be read to the end, if it could not.
struct Exchanged {
  http::ResponseHead head;
  std::optional<std::string> body_error;
};

// A failure before the final head is an error here. A failure after it still returns the head, so
// that the caller can judge the status first and report the broken body second.
std::expected<Exchanged, RidevazError> exchange(RidevazClient& client, const http::Request& request,
                                                Received& received) {
  auto sent = client.client().send(request, received);
  if (sent) return Exchanged{*sent, std::nullopt};
  switch (sent.error().kind) {
    case http::HttpError::Kind::Request:
      return failure(Kind::RequestFailed, sent.error().detail);
    case http::HttpError::Kind::Form:
      return failure(Kind::Mime, sent.error().detail);
    case http::HttpError::Kind::Body:
      break;
  }
  // Client::send reports Body only after on_head has run, which is why received.head holds a value
  // here.
  return Exchanged{*received.head, std::move(sent.error().detail)};
}

// The form carries the last path component without its directories. A path ending in a slash has
// an empty one, which gets the fixed name, as does a name that is not UTF-8.
std::string artifact_file_name(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  if (name.empty() || name == "." || name == ".." || !support::utf8::valid(name)) {
    return "artifact.zvpkg";
  }
  return name;
}

// The spinner goes to stderr and the result line to stdout, so redirecting stdout captures the
// result alone.
std::ostream* spinner_terminal(Console& console) {
  return console.err_is_terminal ? &console.err : nullptr;
}

// Runs `work` on the runtime while this thread turns the spinner. The work stops the spinner
// when the response head arrives, and its end stops it at the latest.
template <class F>
std::invoke_result_t<F&> while_turning(runtime::Runtime& runtime, spinner::Spinner& spinner,
                                       F work) {
  auto result = runtime.spawn([&spinner, work = std::move(work)]() mutable {
    // The destructor runs on every way out of the work, including an early return before any head
    // and an exception, so turn() below is not left waiting for a stop.
    struct StopAtEnd {
      spinner::Spinner& spinner;
      ~StopAtEnd() { spinner.stop(); }
    } stop{spinner};
    return work();
  });
  spinner.turn();
  // Waiting for the result here keeps the locals that the work captured by reference alive until
  // it is done. The caller prints only afterwards, when the spinner has ended.
  return result.get();
}

}  // namespace

std::expected<void, RidevazError> pull_with_client(
    RidevazClient& client, const PackageRef& ref,
    const std::optional<std::filesystem::path>& output, Console& console,
    runtime::Runtime& runtime) {
  const std::string name = pull_file_name(ref);
  const std::filesystem::path target = output ? *output / name : std::filesystem::path(name);
  spinner::Spinner spinner(fmt::format("Downloading {}@{}...", ref.id, ref.version),
                           spinner_terminal(console));
  auto line = while_turning(runtime, spinner, [&]() -> std::expected<std::string, RidevazError> {
    Download download(spinner, target);
    auto sent = exchange(
        client, {.url = download_url(client.base_url(), ref), .bearer_token = client.token()},
        download);
    if (!sent) return std::unexpected(std::move(sent.error()));
    const auto& [head, body_error] = *sent;
    switch (head.status) {
      case 200:
        break;
      case 404:
        return failure(Kind::PackageNotFound, ref.id, ref.version);
      case 401:
        return failure(Kind::AuthFailed);
      default:
        return failure(Kind::Unexpected, body_error ? "" : download.message_text(), {},
                       head.status);
    }
    if (body_error) return failure(Kind::BodyRead, *body_error);
    const std::string actual = download.digest();
    if (head.package_digest && *head.package_digest != actual) {
      return failure(Kind::DigestMismatch, *head.package_digest, actual);
    }
    if (auto committed = download.commit(); !committed) {
      return failure(Kind::WriteFailed, target.string(), committed.error().message());
    }
    return fmt::format("✓ Downloaded {} ({})\n", target.string(),
                       head.package_digest ? "digest verified" : "no digest header");
  });
  if (!line) return std::unexpected(std::move(line.error()));
  console.out << *line;
  return {};
}

std::expected<void, RidevazError> push_with_client(RidevazClient& client,
                                                   const ridevaz::PushArgs& args, Console& console,
                                                   runtime::Runtime& runtime) {
  if (!regular_file(args.file)) return failure(Kind::FileNotFound, args.file.string());
  auto metadata = resolve_push_metadata(args);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  spinner::Spinner spinner(
      fmt::format("Publishing {}@{}...", metadata->package_id, metadata->version),
      spinner_terminal(console));
  auto lines = while_turning(runtime, spinner, [&]() -> std::expected<std::string, RidevazError> {
    auto bytes = support::files::read_file(args.file);
    if (!bytes) return failure(Kind::FileRead, bytes.error().message());
    const std::string json = metadata->to_json();
    http::Request request{
        .method = http::Request::Method::Post,
        .url = client.base_url() + "/api/v1/publish/build-result",
        .bearer_token = client.token(),
        .form = {{.name = "artifact",
                  .data = *bytes,
                  .file_name = artifact_file_name(args.file),
                  .media_type = "application/octet-stream"},
                 {.name = "metadata", .data = json}},
    };
    PushReply received(spinner);
    auto sent = exchange(client, request, received);
    if (!sent) return std::unexpected(std::move(sent.error()));
    const auto& [head, body_error] = *sent;
    switch (head.status) {
      case 200:
      case 201:
      case 202:
        break;
      case 502:
        return failure(Kind::PushUpstreamFailed);
      case 401:
        return failure(Kind::AuthFailed);
      default:
        return failure(Kind::Unexpected, body_error ? "" : received.message_text(), {},
                       head.status);
    }
    if (received.too_large) {
      return failure(Kind::InvalidResponse,
                     fmt::format("reply larger than {} MiB", kReplyLimit >> 20));
    }
    if (body_error) return failure(Kind::InvalidResponse, *body_error);
    auto reply = support::json::read_document<PushResponse>(received.body);
    if (!reply) return failure(Kind::InvalidResponse, reply.error().message());
    // The reply is the server's text too: nothing in it may drive the terminal.
    return fmt::format(
        "✓ Published {}@{}\n  OCI: {}\n", support::utf8::printable(reply->package_id),
        support::utf8::printable(reply->version), support::utf8::printable(reply->oci_reference));
  });
  if (!lines) return std::unexpected(std::move(lines.error()));
  console.out << *lines;
  return {};
}

namespace {

Result as_result(const std::expected<void, RidevazError>& done) {
  if (!done) return std::unexpected(zorvane_core::error::plain(done.error()));
  return {};
}

}  // namespace

Result run_push(const ridevaz::PushArgs& args, Console& console, runtime::Runtime& runtime) {
  auto config = RidevazConfig::resolve();
  if (!config) return as_result(std::unexpected(std::move(config.error())));
  RidevazClient client(std::move(*config));
  return as_result(push_with_client(client, args, console, runtime));
}

// The configuration is resolved before the ref is parsed, so when both are wrong the configuration
// error is shown.
Result run_pull(const ridevaz::PullArgs& args, Console& console, runtime::Runtime& runtime) {
  auto config = RidevazConfig::resolve();
  if (!config) return as_result(std::unexpected(std::move(config.error())));
  RidevazClient client(std::move(*config));
  auto ref = parse_package_ref(args.package_ref);
  if (!ref) return as_result(std::unexpected(std::move(ref.error())));
  return as_result(pull_with_client(client, *ref, args.output, console, runtime));
}

}  // namespace zvpkg::cmd::ridevaz_run
