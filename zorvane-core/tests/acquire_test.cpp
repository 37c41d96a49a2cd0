#include "zorvane-core/package/acquire.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "support/files.hpp"
#include "support/testing/env.hpp"
#include "support/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zorvane_core::package::acquire::AcquireError;
using zorvane_core::package::acquire::resolve_artifact;
using zorvane_core::package::acquire::ResolvedArtifact;
using zorvane_core::package::acquire::verify_digest;
using zorvane_core::package::config::AcquireSpec;

constexpr std::string_view kRef = "registry.example/ob/demo:1.0.0";

// A scratch directory with a package archive, an acquire cache and a stand-in `oras` first on
// PATH. The stand-in logs every call (its arguments, where its standard streams lead and the
// mode of its output directory) and then runs the body a test gives it.
class Acquire : public ::testing::Test {
 protected:
  Acquire() {
    fs::create_directory(bin_);
    env_.set("PATH", fmt::format("{}:/usr/bin:/bin", bin_.string()));
    package_test::PackageParts().write(archive_);
    digest_ = package_test::digest_of(package_test::read_all(archive_));
    cached_ = cache_ / "sha256" / fmt::format("{}.zvpkg", digest_.substr(7));
  }

  // `body` is shell text; "$OUT" is the output directory, "$ARCHIVE" the test archive.
  void oras(std::string_view body) const {
    const std::string script = fmt::format(
        "#!/bin/sh\n"
        "printf '[%s]' \"$@\" >>'{log}'\n"
        "printf ' in=%s out=%s mode=%s\\n' \"$(readlink /proc/$$/fd/0)\" "
        "\"$(readlink /proc/$$/fd/1)\" \"$(stat -c %a \"$4\")\" >>'{log}'\n"
        "OUT=$4\nARCHIVE='{archive}'\n{body}\n",
        fmt::arg("log", log_.string()), fmt::arg("archive", archive_.string()),
        fmt::arg("body", body));
    ASSERT_TRUE(support::files::write_file_atomic(bin_ / "oras", script, 0755).has_value());
  }

  AcquireSpec oci(std::string_view reference, std::string digest) const {
    return AcquireSpec{.oci = std::string(reference), .digest = std::move(digest)};
  }
  AcquireSpec oci() const { return oci(kRef, digest_); }

  std::string error_of(const AcquireSpec& spec) const {
    auto resolved = resolve_artifact(spec, cache_);
    return resolved ? "<resolved>" : resolved.error().message();
  }

  // The lines the stand-in logged: one per call.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    if (!fs::exists(log_)) return lines;
    std::string text = package_test::read_all(log_);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  }

  // Names in the cache directory that are scratch directories.
  std::vector<std::string> scratch_left() const {
    std::vector<std::string> names;
    if (!fs::exists(cache_)) return names;
    for (const auto& entry : fs::directory_iterator(cache_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".oras-pull-")) names.push_back(name);
    }
    return names;
  }

  support::testing::TempDir temp_{"zv-acquire"};
  support::testing::ScopedEnv env_;
  const fs::path dir_ = temp_.path;
  const fs::path bin_ = dir_ / "bin";
  const fs::path log_ = dir_ / "oras.log";
  const fs::path archive_ = dir_ / "demo.zvpkg";
  const fs::path cache_ = dir_ / "state" / "acquire-cache";
  std::string digest_;
  fs::path cached_;
};

TEST_F(Acquire, LocationRulesComeFirst) {
  const std::string file = archive_.string();
  const std::vector<std::pair<AcquireSpec, std::string>> cases = {
      {AcquireSpec{}, "acquire must have either oci or file"},
      {AcquireSpec{.digest = digest_}, "acquire must have either oci or file"},
      {AcquireSpec{.oci = std::string(kRef), .file = file},
       "acquire location conflict: both oci and file are set"},
      {AcquireSpec{.oci = std::string(kRef), .digest = digest_, .file = file},
       "acquire location conflict: both oci and file are set"},
      {AcquireSpec{.oci = std::string(kRef)}, "oci acquisition requires digest"},
      {AcquireSpec{.oci = std::string(kRef), .registry = "r", .channel = "c"},
       "oci acquisition requires digest"},
  };
  for (const auto& [spec, message] : cases) EXPECT_EQ(error_of(spec), message);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(Acquire, LocalFileIsUsedWhereItLies) {
  // Relative paths stay relative, and the result names the file, not a copy.
  const fs::path relative = fs::relative(archive_, fs::current_path());
  auto with_digest = resolve_artifact({.digest = digest_, .file = relative.string()}, cache_);
  ASSERT_TRUE(with_digest.has_value()) << with_digest.error().message();
  EXPECT_EQ(*with_digest, (ResolvedArtifact{relative, relative.string(), digest_}));

  // Without a digest the file is not read at all: even a directory passes.
  auto unread = resolve_artifact({.file = dir_.string()}, cache_);
  ASSERT_TRUE(unread.has_value()) << unread.error().message();
  EXPECT_EQ(*unread, (ResolvedArtifact{dir_, dir_.string(), std::nullopt}));
  EXPECT_FALSE(fs::exists(cache_));

  std::string upper = digest_;
  for (std::size_t i = 7; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  const std::string missing = (dir_ / "missing.zvpkg").string();
  const std::vector<std::pair<AcquireSpec, std::string>> failures = {
      {{.file = missing}, fmt::format("acquire.file does not exist: {}", missing)},
      {{.digest = digest_, .file = missing},
       fmt::format("acquire.file does not exist: {}", missing)},
      // Digests are compared as text: upper-case digits do not match.
      {{.digest = upper, .file = archive_.string()},
       fmt::format("digest mismatch for {}: expected {}, got {}", archive_.string(), upper,
                   digest_)},
      {{.digest = digest_, .file = dir_.string()}, "io error: Is a directory"},
  };
  for (const auto& [spec, message] : failures) EXPECT_EQ(error_of(spec), message);
}

TEST_F(Acquire, PullFillsTheCacheAndALaterRunReusesIt) {
  oras("cp \"$ARCHIVE\" \"$OUT/demo-1.0.0.zvpkg\"");
  auto first = resolve_artifact(oci(), cache_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (ResolvedArtifact{cached_, std::string(kRef), digest_}));
  EXPECT_EQ(package_test::read_all(cached_), package_test::read_all(archive_));
  EXPECT_TRUE(scratch_left().empty());

  // Four arguments, the output directory a fresh one of this user alone, no terminal to ask on.
  const std::vector<std::string> logged = calls();
  ASSERT_EQ(logged.size(), 1u);
  const std::string head = fmt::format("[pull][{}][-o][{}/.oras-pull-", kRef, cache_.string());
  EXPECT_EQ(logged[0].substr(0, head.size()), head) << logged[0];
  EXPECT_TRUE(logged[0].ends_with("] in=/dev/null out=/dev/null mode=700")) << logged[0];

  // The second run is served from the cache without starting oras.
  auto second = resolve_artifact(oci(), cache_);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(calls().size(), 1u);

  // A cached file that does not match fails every time and stays where it is.
  ASSERT_TRUE(support::files::write_file_atomic(cached_, "tampered").has_value());
  EXPECT_EQ(error_of(oci()),
            fmt::format("digest mismatch for {}: expected {}, got {}", cached_.string(), digest_,
                        package_test::digest_of("tampered")));
  EXPECT_EQ(package_test::read_all(cached_), "tampered");
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Acquire, OrasMissingFromPath) {
  env_.set("PATH", bin_.string());
  EXPECT_EQ(error_of(oci()), "oras executable not found in PATH");
  EXPECT_TRUE(fs::is_directory(cache_));
  EXPECT_TRUE(scratch_left().empty());
}

TEST_F(Acquire, FailedPullsTellWhy) {
  const std::string prefix = fmt::format("oras pull failed for {}: ", kRef);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"printf '  \\n\\t ' >&2; exit 1", "exit status 1"},
      {"exit 3", "exit status 3"},
      {"printf '\\nError: unauthorized: login required\\n\\n' >&2; exit 1",
       "Error: unauthorized: login required"},
      // Undecodable bytes become U+FFFD; white space beyond ASCII is trimmed as well.
      {"printf '\\342\\200\\203bad \\377 byte\\302\\240\\n' >&2; exit 2", "bad \xEF\xBF\xBD byte"},
      {"kill -9 $$", "exit status none (ended by signal 9)"},
      // A failure after a file was left is still a failure.
      {"cp \"$ARCHIVE\" \"$OUT/a.zvpkg\"; echo partial >&2; exit 1", "partial"},
  };
  for (const auto& [body, detail] : cases) {
    oras(body);
    EXPECT_EQ(error_of(oci()), prefix + detail) << body;
    EXPECT_TRUE(scratch_left().empty()) << body;
    EXPECT_FALSE(fs::exists(cached_)) << body;
  }

  // Found but not executable: a start failure with the system's text.
  ASSERT_EQ(::chmod((bin_ / "oras").c_str(), 0644), 0);
  EXPECT_EQ(error_of(oci()), prefix + "Permission denied");
}

TEST_F(Acquire, WhatThePullLeftBehind) {
  const std::string not_zvpkg = "oras pull returned non-.zvpkg artifact: ";
  struct Case {
    const char* body;
    std::string result;  // "<resolved>", or the message; "{out}" is the output directory
  };
  const std::vector<Case> cases = {
      {"mkdir \"$OUT/sub\" && cp \"$ARCHIVE\" \"$OUT/sub/a.zvpkg\"",
       fmt::format("oras pull returned no files for {}", kRef)},
      {"ln -s \"$OUT/nowhere.zvpkg\" \"$OUT/dangling.zvpkg\"",
       fmt::format("oras pull returned no files for {}", kRef)},
      {"cp \"$ARCHIVE\" \"$OUT/a.zvpkg\"; echo x >\"$OUT/b.txt\"; mkdir \"$OUT/c\"",
       fmt::format("oras pull returned multiple files for {}: 2", kRef)},
      {"cp \"$ARCHIVE\" \"$OUT/DEMO.ZVPKG\"", "<resolved>"},
      {"cp \"$ARCHIVE\" \"$OUT/demo.tar.ZvPkg\"", "<resolved>"},
      {"cp \"$ARCHIVE\" \"$OUT/.zvpkg\"", not_zvpkg + "{out}/.zvpkg"},
      {"cp \"$ARCHIVE\" \"$OUT/demo.zvpkg.tar\"", not_zvpkg + "{out}/demo.zvpkg.tar"},
      {"cp \"$ARCHIVE\" \"$OUT/demo\"", not_zvpkg + "{out}/demo"},
  };
  for (const Case& c : cases) {
    fs::remove_all(cache_);
    fs::remove(log_);
    oras(c.body);
    std::string got = error_of(oci());
    // The output directory's name is the clock's: take it from the log.
    const std::vector<std::string> logged = calls();
    ASSERT_EQ(logged.size(), 1u) << c.body;
    const std::size_t out_at = logged[0].find("][", logged[0].find("[-o]")) + 2;
    const std::string out = logged[0].substr(out_at, logged[0].find(']', out_at) - out_at);
    std::string expected = c.result;
    if (auto at = expected.find("{out}"); at != std::string::npos) expected.replace(at, 5, out);
    EXPECT_EQ(got, expected) << c.body;
    EXPECT_EQ(fs::exists(cached_), c.result == "<resolved>") << c.body;
    EXPECT_TRUE(scratch_left().empty()) << c.body;
  }
}

TEST_F(Acquire, PulledLinkIsCachedAsTheBytesItLeadsTo) {
  const fs::path outside = dir_ / "outside.zvpkg";
  fs::copy_file(archive_, outside);
  oras(fmt::format("ln -s '{}' \"$OUT/demo.zvpkg\"", outside.string()));
  auto resolved = resolve_artifact(oci(), cache_);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_FALSE(fs::is_symlink(cached_));
  EXPECT_TRUE(fs::is_regular_file(cached_));
  EXPECT_EQ(package_test::read_all(cached_), package_test::read_all(archive_));
  // The file the link led to is left alone and no longer has anything to do with the cache.
  ASSERT_TRUE(support::files::write_file_atomic(outside, "changed later").has_value());
  EXPECT_TRUE(verify_digest(cached_, digest_).has_value());
}

TEST_F(Acquire, MismatchingPullStaysOutOfTheCache) {
  const fs::path other = dir_ / "other.zvpkg";
  package_test::PackageParts("ob.ai.module.other").write(other);
  oras(fmt::format("cp '{}' \"$OUT/demo.zvpkg\"", other.string()));
  const std::string got = error_of(oci());
  const std::string out = calls().at(0).substr(calls()[0].find("][", calls()[0].find("[-o]")) + 2);
  const std::string pulled = out.substr(0, out.find(']')) + "/demo.zvpkg";
  EXPECT_EQ(got, fmt::format("digest mismatch for {}: expected {}, got {}", pulled, digest_,
                             package_test::digest_of(package_test::read_all(other))));
  EXPECT_FALSE(fs::exists(cache_ / "sha256"));
  EXPECT_TRUE(scratch_left().empty());
}

TEST_F(Acquire, CacheWriteFailures) {
  oras("cp \"$ARCHIVE\" \"$OUT/demo.zvpkg\"");
  // The shelf of cached archives cannot be made.
  fs::create_directories(cache_);
  ASSERT_TRUE(support::files::write_file_atomic(cache_ / "sha256", "not a directory").has_value());
  EXPECT_EQ(error_of(oci()), fmt::format("failed writing cached artifact {}: Not a directory",
                                         (cache_ / "sha256").string()));
  EXPECT_TRUE(scratch_left().empty());

  // The rename fails: the cached name is too long for the system while the scratch path is not.
  fs::path deep = cache_;
  while (deep.string().size() < 4030) {
    const std::size_t want = 4030 - deep.string().size() - 1;  // after the "/"
    deep /= std::string(std::clamp<std::size_t>(want, 1, 200), 'd');
  }
  ASSERT_LT(deep.string().size(), 4096u - 50);  // room for the scratch directory and its file
  const fs::path deep_cached = deep / "sha256" / cached_.filename();
  auto resolved = resolve_artifact(oci(), deep);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(
      resolved.error().message(),
      fmt::format("failed writing cached artifact {}: File name too long", deep_cached.string()));
  EXPECT_TRUE(fs::is_directory(deep / "sha256"));
  EXPECT_TRUE(fs::is_empty(deep / "sha256"));
  std::vector<std::string> left_over;
  for (const auto& entry : fs::directory_iterator(deep)) {
    left_over.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left_over, std::vector<std::string>{"sha256"});
}

TEST_F(Acquire, ArchiveCachedMeanwhileIsKept) {
  // Another run put the same archive in place while this one pulled: its file stays.
  oras(
      fmt::format("mkdir -p '{0}' && cp \"$ARCHIVE\" '{1}' && stat -c %i '{1}' >'{2}'\n"
                  "cp \"$ARCHIVE\" \"$OUT/demo.zvpkg\"",
                  cached_.parent_path().string(), cached_.string(), (dir_ / "inode").string()));
  auto resolved = resolve_artifact(oci(), cache_);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(cached_.c_str(), &st), 0);
  EXPECT_EQ(package_test::read_all(dir_ / "inode"), fmt::format("{}\n", st.st_ino));
  EXPECT_TRUE(scratch_left().empty());
}

// A reference that oras would take for an option, or one with control characters, never
// reaches it; a digest that is not one never becomes part of a cache path.
TEST_F(Acquire, RefusedBeforeOrasStarts) {
  oras("cp \"$ARCHIVE\" \"$OUT/demo.zvpkg\"");
  const std::vector<std::pair<std::string, std::string>> references = {
      {"", "the OCI reference is empty"},
      {"-o/etc", "the OCI reference begins with \"-\" and would be read as an option"},
      {"--help", "the OCI reference begins with \"-\" and would be read as an option"},
      {"registry.example/a\nb", "the OCI reference holds a control character"},
      {"registry.example/a\x7f", "the OCI reference holds a control character"},
      {"registry.example/a\xc2\x85", "the OCI reference holds a control character"},
  };
  for (const auto& [reference, detail] : references) {
    EXPECT_EQ(error_of(oci(reference, digest_)),
              fmt::format("oras pull failed for {}: {}", reference, detail));
  }
  const std::vector<std::string> digests = {
      "sha256:" + std::string(63, 'a'),
      "sha256:" + std::string(65, 'a'),
      "sha256:../../../../" + std::string(52, 'a'),
      "sha256:" + std::string(63, 'a') + "g",
      "sha512:" + std::string(64, 'a'),
      std::string(64, 'a'),
  };
  for (const std::string& digest : digests) {
    EXPECT_EQ(error_of(oci(kRef, digest)),
              fmt::format("io error: invalid input: digest {} is not \"sha256:\" and 64 "
                          "hexadecimal digits",
                          digest));
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(cache_));
}

TEST(AcquireErrors, EveryKindHasItsText) {
  using Kind = AcquireError::Kind;
  const std::vector<std::pair<AcquireError, std::string>> cases = {
      {{.kind = Kind::Io, .text = "Permission denied"}, "io error: Permission denied"},
      {{.kind = Kind::Json, .text = "missing field `records`"},
       "json error: missing field `records`"},
      {{.kind = Kind::OrasMissing}, "oras executable not found in PATH"},
      {{.kind = Kind::OrasNoFiles, .text = "r:1"}, "oras pull returned no files for r:1"},
      {{.kind = Kind::OrasMultipleFiles, .text = "r:1", .count = 3},
       "oras pull returned multiple files for r:1: 3"},
      {{.kind = Kind::CacheWrite, .text = "c/sha256", .detail = "No space left on device"},
       "failed writing cached artifact c/sha256: No space left on device"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
}

}  // namespace
