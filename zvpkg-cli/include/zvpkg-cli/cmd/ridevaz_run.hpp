// push and pull, the preview features that publish a package archive to the Ridevaz API and
// download one from it. The dispatcher has passed the preview gate before it calls them.
//
// Each request, with the whole-file read of push and the file writing of pull, runs on the
// runtime while the command's own thread turns the spinner until the response head arrives.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zvpkg-cli/cmd/ridevaz.hpp"
#include "zvpkg-cli/flow.hpp"
#include "zvpkg-cli/http.hpp"
#include "zvpkg-cli/runtime.hpp"

namespace zvpkg::cmd::ridevaz_run {

struct RidevazError {
  enum class Kind {
    ConfigRead,          // subject: the system's text
    ConfigInvalid,       // subject: the TOML reader's text
    NoToken,             //
    InvalidRef,          // subject: the reference as typed
    RequestFailed,       // subject: the HTTP client's text
    PackageNotFound,     // subject: id, detail: version
    AuthFailed,          //
    Unexpected,          // status, subject: the body as safe text
    BodyRead,            // subject: the HTTP client's text
    DigestMismatch,      // subject: the header's digest, detail: the body's
    WriteFailed,         // subject: path, detail: the system's text
    FileNotFound,        // subject: path
    CannotOpen,          // subject: path, detail: the system's text
    NotZip,              // subject: the ZIP reader's text
    ManifestMissing,     //
    ManifestRead,        // subject: the reason
    ManifestInvalid,     // subject: the JSON reader's text
    PackageIdRequired,   //
    VersionRequired,     //
    KindRequired,        //
    FileRead,            // subject: the system's text
    Mime,                // subject: the HTTP client's text
    PushUpstreamFailed,  //
    InvalidResponse,     // subject: the JSON reader's or the HTTP client's text
  };
  Kind kind;
  std::string subject;
  std::string detail;
  long status = 0;

  std::string message() const;
};

// The built-in service endpoint (a setting of the build): scheme and host, no trailing "/".
std::string_view default_endpoint();

// The `[factory]` table of ~/.config/zvpkg/config.toml; other keys are ignored.
struct RidevazSection {
  std::optional<std::string> url;
  std::optional<std::string> token;
};
struct ConfigFile {
  std::optional<RidevazSection> factory;
};

struct RidevazConfig {
  std::string url;
  std::string token;

  // RIDEVAZ_API_TOKEN when it is set and not empty (with the built-in endpoint; the file is then
  // not read), else the configuration file's `[factory]` token when it is not empty (with its
  // `url` or the built-in endpoint), else an error.
  static std::expected<RidevazConfig, RidevazError> resolve();
  // The same from given inputs: the variable's value (absent when unset or not UTF-8) and the
  // home directory (absent when there is none).
  static std::expected<RidevazConfig, RidevazError> resolve(
      const std::optional<std::string>& env_token,
      const std::optional<std::filesystem::path>& home);

  bool operator==(const RidevazConfig&) const = default;
};

class RidevazClient {
 public:
  // Every trailing "/" of the URL is removed; nothing else is changed.
  explicit RidevazClient(RidevazConfig config);

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  http::Client& client() { return client_; }

 private:
  std::string base_url_;
  std::string token_;
  http::Client client_;
};

struct PackageRef {
  std::string id;
  std::string version;
  bool operator==(const PackageRef&) const = default;
};

// "<id>@<version>", split at the first "@". Neither part may be empty, "." or "..", nor hold
// "/", "\" or a control character: both end up in a URL path and a file name.
std::expected<PackageRef, RidevazError> parse_package_ref(std::string_view text);

// A URL path segment: unreserved characters, sub-delimiters, ":" and "@" as they are, every
// other byte percent-encoded.
std::string encode_path_segment(std::string_view text);

// "{base}/packages/{id}/{version}/download", id and version encoded as path segments.
std::string download_url(std::string_view base_url, const PackageRef& ref);
// The id with every "." replaced by "-", then "-", the version and ".zvpkg".
std::string pull_file_name(const PackageRef& ref);

// The flat manifest that push reads from a ZIP archive's top-level "package.json".
struct PackageManifest {
  std::optional<std::string> package_id;
  std::optional<std::string> version;
  std::optional<std::string> kind;
  std::optional<std::vector<std::string>> capability_scope;
  std::optional<std::string> source_revision;
};

// The member of a ZIP archive that push reads is at most this large once decompressed.
inline constexpr std::uint64_t kManifestLimit = std::uint64_t{16} << 20;

// The manifest of a ZIP archive.
std::expected<PackageManifest, RidevazError> read_zip_manifest(const std::filesystem::path& file);

struct PushMetadata {
  std::string package_id;
  std::string version;
  std::string kind;
  std::vector<std::string> capability_scope;
  std::optional<std::string> source_revision;

  // Compact JSON: package_id, version, kind, then capability_scope when not empty and
  // source_revision when present.
  std::string to_json() const;
  bool operator==(const PushMetadata&) const = default;
};

// Each field from its option, else from the archive's manifest; the archive is opened only
// when one of --package-id, --version and --kind is missing.
std::expected<PushMetadata, RidevazError> resolve_push_metadata(const ridevaz::PushArgs& args);

// The exchanges themselves, with a client made already. The result lines go to `console.out`,
// the spinner to `console.err` when it is a terminal.
std::expected<void, RidevazError> push_with_client(RidevazClient& client,
                                                   const ridevaz::PushArgs& args, Console& console,
                                                   runtime::Runtime& runtime);
std::expected<void, RidevazError> pull_with_client(
    RidevazClient& client, const PackageRef& ref,
    const std::optional<std::filesystem::path>& output, Console& console,
    runtime::Runtime& runtime);

// The configuration, the client, then (pull) the reference, then the exchange.
Result run_push(const ridevaz::PushArgs& args, Console& console, runtime::Runtime& runtime);
Result run_pull(const ridevaz::PullArgs& args, Console& console, runtime::Runtime& runtime);

}  // namespace zvpkg::cmd::ridevaz_run
