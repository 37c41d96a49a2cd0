// Package archives for the acquisition and install tests, written with the package library's own
// writer: a valid manifest with its metadata reference files, and room for blobs and for every
// kind of damage a test needs.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "zvsdk-package/archive.hpp"
#include "zvsdk-package/model.hpp"
#include "zvsdk-package/tar.hpp"

namespace package_test {

namespace model = zvsdk_package::model;

inline std::string digest_of(std::string_view bytes) {
  return support::digest::sha256_digest(bytes);
}

inline model::RefDescriptor descriptor(std::string_view media_type, std::string_view name,
                                       std::string_view bytes) {
  return {std::string(media_type), digest_of(bytes), bytes.size(), fmt::format("refs/{}", name)};
}

// The parts of an archive, valid as they start out.
struct PackageParts {
  model::ZvPackageManifest manifest;
  zvsdk_package::archive::RefFiles refs;
  zvsdk_package::archive::Blobs blobs;

  explicit PackageParts(std::string id = "ob.ai.module.demo", std::string version = "1.0.0") {
    refs = {{"payload.json", "{\"payload\":true}"},
            {"ontology.json", "{}"},
            {"sbom.spdx.json",
             "{\"spdxVersion\":\"SPDX-2.3\",\"dataLicense\":\"CC0-1.0\",\"SPDXID\":"
             "\"SPDXRef-DOCUMENT\",\"name\":\"demo-sbom\",\"documentNamespace\":\"urn:demo\"}"},
            {"provenance.json", "{\"builder\":\"zvsdk\",\"buildType\":\"urn:build\"}"},
            {"nix.json", "{\"sourceRevision\":\"r1\",\"flakeLockDigest\":\"sha256:00\"}"}};
    manifest.schema_version = "1";
    manifest.package = {std::move(id), std::move(version), model::PackageKind::SemanticModule};
    manifest.capability_scope.capabilities = {"demo.read", "demo.write"};
    manifest.refs.payload = descriptor("application/json", "payload.json", refs["payload.json"]);
    manifest.refs.ontology = descriptor("application/json", "ontology.json", refs["ontology.json"]);
    manifest.refs.sbom =
        descriptor("application/spdx+json", "sbom.spdx.json", refs["sbom.spdx.json"]);
    manifest.refs.provenance =
        descriptor("application/json", "provenance.json", refs["provenance.json"]);
    manifest.refs.nix = descriptor("application/json", "nix.json", refs["nix.json"]);
  }

  // A blob under its own digest; returns the digest.
  std::string blob(std::string_view bytes) {
    std::string digest = digest_of(bytes);
    blobs[digest.substr(support::digest::kPrefix.size())] = std::string(bytes);
    return digest;
  }

  void native_binaries(const std::vector<model::NativeBinaryRef>& binaries) {
    refs["native_binaries.json"] = model::write_native_binaries(binaries);
  }
  void skill_assets(const std::vector<model::SkillAssetRef>& skills) {
    refs["skill_assets.json"] = model::write_skill_assets(skills);
  }

  void write(const std::filesystem::path& path) const {
    auto written = zvsdk_package::archive::write_package_with_blobs(manifest, refs, blobs, path);
    ASSERT_TRUE(written.has_value()) << written.error().message();
  }

  // The archive as write() makes it, with hand-built `entries` added before its end blocks.
  void write_with(const std::filesystem::path& path, std::string_view entries) const {
    write(path);
    auto bytes = support::files::read_file(path);
    ASSERT_TRUE(bytes.has_value());
    bytes->resize(bytes->size() - 2 * zvsdk_package::tar::kBlockSize);
    *bytes += entries;
    bytes->append(2 * zvsdk_package::tar::kBlockSize, '\0');
    ASSERT_TRUE(support::files::write_file_atomic(path, *bytes).has_value());
  }
};

// A tar entry built by hand, for names and types the writer would refuse or never write.
inline std::string tar_entry(std::string_view name, std::string_view data, char typeflag = '0') {
  const zvsdk_package::tar::Block block =
      zvsdk_package::tar::make_header(name, 0644, data.size(), typeflag);
  std::string out(block.data(), block.size());
  out += data;
  out.resize((out.size() + 511) / 512 * 512, '\0');
  return out;
}

inline std::string read_all(const std::filesystem::path& path) {
  auto bytes = support::files::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << path << ": " << (bytes ? "" : bytes.error().text);
  return bytes.value_or("");
}

}  // namespace package_test
