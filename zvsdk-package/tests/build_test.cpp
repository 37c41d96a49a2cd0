/*
 * Exercises the package builders from an in-memory agent or module manifest, or a staging tree on
 * disk, to the manifest, reference files and blobs they return. Results are held against golden
 * files, against a second build that must come out equal, or against the validators. The later
 * tests also push a native build through the archive writer and reader and compare what comes
 * back. The fixtures are shared, and tests that need a variation change their own copy. Native
 * builds may return blobs that still point at files, so a staging tree has to live as long as the
 * blobs built from it are in use.
 */
#include "zvsdk-package/build/builders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blob_bytes.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/testing/tree.hpp"
#include "zvsdk-package/archive.hpp"
#include "zvsdk-package/metadata.hpp"
#include "zvsdk-package/validate.hpp"

namespace fs = std::filesystem;
namespace build = zvsdk_package::build;
namespace pkg = zvsdk_package::model;
namespace mf = zvsdk_manifest::model;

namespace {

// ZV_TEST_DATA is a macro that has to be supplied when compiling. Golden paths are given relative
// to this directory, one subdirectory per fixture.
const fs::path kData = fs::path(ZV_TEST_DATA) / "build";

// With ZV_UPDATE_GOLDEN set the golden files are written instead of compared.
bool updating() {
  // Presence alone counts: setting the variable to 0 or to an empty value also switches to
  // writing.
  return std::getenv("ZV_UPDATE_GOLDEN") != nullptr;
}

// In a void helper a failed ASSERT returns from the helper alone. The caller goes on, so one run
// reports each reference file that is missing or differs.
void expect_golden(const fs::path& rel, const std::string& actual) {
  fs::path path = kData / rel;
  if (updating()) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(support::files::write_file_atomic(path, actual));
    return;
  }
  auto expected = support::files::read_file(path);
  ASSERT_TRUE(expected) << path;
  EXPECT_EQ(actual, *expected) << path;
}

// package.json and every reference file against the golden directory, which holds exactly the
// files of the map under refs/.
void expect_package_golden(const fs::path& dir, const pkg::ZvPackageManifest& manifest,
                           const build::RefFiles& refs) {
  // The manifest is compared as serialized text, so a change in key order or whitespace fails just
  // as a changed value does.
  expect_golden(dir / "package.json", pkg::write_manifest(manifest));
  for (const auto& [name, bytes] : refs) expect_golden(dir / "refs" / name, bytes);
  // Update mode writes files but deletes none. When a builder stops producing a reference file,
  // its old golden file has to be removed by hand, or the next comparing run fails on the set
  // below.
  if (updating()) return;
  // The loop above already fails for a built file without a golden one. Comparing the two name
  // sets catches the opposite case, a golden file that is no longer built. Listing is not
  // recursive, so reference names must be plain file names, and directory_iterator throws if refs/
  // does not exist.
  std::set<std::string> on_disk;
  for (const auto& entry : fs::directory_iterator(kData / dir / "refs")) {
    on_disk.insert(entry.path().filename().string());
  }
  std::set<std::string> built;
  for (const auto& [name, bytes] : refs) built.insert(name);
  EXPECT_EQ(built, on_disk) << dir;
}

// Category and modules are filled in although they do not reach the package, so that a test can
// change them and see no effect. The capabilities are out of alphabetical order, which lets the
// golden file show the order that the builder emits.
mf::AgentManifest sample_agent() {
  mf::AgentManifest agent;
  agent.agent.id = "ob.ai.agent.reviewer";
  agent.agent.version = "1.2.0";
  agent.agent.category = "worker";
  agent.agent.capabilities = {"code.review", "code.read"};
  agent.modules.push_back(mf::AgentModuleRef{"ob.ai.module.review"});
  return agent;
}

// Carries awkward values on purpose: a repeated capability, an empty one, and a tenant that is
// present but empty, while workspace_scope stays unset. Validation refuses a duplicated
// capability, so a test that needs an acceptable package replaces that list first.
mf::SemanticModuleManifest sample_module() {
  mf::SemanticModuleManifest module;
  module.module.id = "ob.ai.module.demo";
  module.module.version = "0.1.0";
  module.module.kind = mf::ModuleKind::Work;
  module.module.capabilities = {"demo.read", "", "demo.read"};
  module.ontology.context = "https://example.org/ctx";
  module.ontology.type = "Demo";
  module.build.wasm = true;
  mf::GovernanceSection gov;
  gov.package_role = "overlay";
  gov.identity_scope = "tenant";
  gov.tenant_id = "";
  gov.overlay_of = {"ob.ai.module.base", "ob.ai.module.extra"};
  module.governance = gov;
  return module;
}

TEST(PackageBuilders, AgentPackageMatchesGolden) {
  auto built = build::build_agent_package(sample_agent());
  expect_package_golden("agent", built.manifest, built.ref_files);
  // An agent manifest gives the builder no governance to copy, so the optional must stay unset
  // rather than become an empty section.
  EXPECT_FALSE(built.manifest.governance);
  EXPECT_FALSE(built.manifest.realization_requirements);
}

TEST(PackageBuilders, ModulePackageMatchesGolden) {
  auto built = build::build_module_package(sample_module());
  expect_package_golden("module", built.manifest, built.ref_files);
  // Capabilities are copied as they stand, duplicates and the empty string included.
  EXPECT_EQ(built.manifest.capability_scope.capabilities,
            (std::vector<std::string>{"demo.read", "", "demo.read"}));
  // A present empty tenant stays present; absent fields stay absent.
  ASSERT_TRUE(built.manifest.governance);
  // Comparing with an optional that holds an empty string tells a present empty tenant from an
  // absent one; value_or("") would make the two look alike.
  EXPECT_EQ(built.manifest.governance->tenant_id, std::optional<std::string>(""));
  EXPECT_FALSE(built.manifest.governance->workspace_scope);
}

// Only identity, capabilities and governance reach the package.
TEST(PackageBuilders, OtherManifestContentDoesNotReachThePackage) {
  auto agent = sample_agent();
  auto base = build::build_agent_package(agent);
  agent.agent.category = "supervisor";
  agent.modules = {mf::AgentModuleRef{"ob.ai.module.a"}, mf::AgentModuleRef{"ob.ai.module.b"}};
  auto other = build::build_agent_package(agent);
  // Id, version and capabilities are the same in both agents, so equal text here means that
  // neither the category nor the module list leaked into the manifest.
  EXPECT_EQ(pkg::write_manifest(base.manifest), pkg::write_manifest(other.manifest));
  EXPECT_EQ(base.ref_files, other.ref_files);

  auto module = sample_module();
  auto mbase = build::build_module_package(module);
  module.module.kind = mf::ModuleKind::Substrate;
  module.module.skills = {"review"};
  module.ontology.type = "Other";
  // Turning on native_helper asks for nothing here: build_module_package is given a manifest and
  // no staging tree, so the flag has to leave its output unchanged.
  module.build.native_helper = true;
  module.io = mf::IoSection{{"in"}, {"out"}};
  auto mother = build::build_module_package(module);
  EXPECT_EQ(pkg::write_manifest(mbase.manifest), pkg::write_manifest(mother.manifest));
  EXPECT_EQ(mbase.ref_files, mother.ref_files);
}

TEST(PackageBuilders, GovernanceIsCopiedFieldForField) {
  // No section: no governance key. An empty section: a present, empty governance.
  auto module = sample_module();
  module.governance.reset();
  EXPECT_FALSE(build::build_module_package(module).manifest.governance);
  // Assigning a default section makes the optional present with each field at its default, the
  // state that a bare [governance] heading stands for.
  module.governance = mf::GovernanceSection{};
  auto empty = build::build_module_package(module).manifest;
  ASSERT_TRUE(empty.governance);
  EXPECT_EQ(*empty.governance, pkg::GovernanceMetadata{});

  // Each field gets its own value so that two swapped fields would show. repo_scope is empty but
  // present, and overlay_of is unsorted with a repeat, so dropping empties, sorting or removing
  // duplicates would fail.
  mf::GovernanceSection full;
  full.package_role = "role";
  full.identity_scope = "workspace";
  full.source_owner_repo = "owner/repo";
  full.tenant_id = "t1";
  full.workspace_scope = "w1";
  full.repo_scope = "";
  full.overlay_of = {"b", "a", "b"};
  auto meta = build::governance_metadata_from_section(full);
  EXPECT_EQ(meta.package_role, full.package_role);
  EXPECT_EQ(meta.identity_scope, full.identity_scope);
  EXPECT_EQ(meta.source_owner_repo, full.source_owner_repo);
  EXPECT_EQ(meta.tenant_id, full.tenant_id);
  EXPECT_EQ(meta.workspace_scope, full.workspace_scope);
  EXPECT_EQ(meta.repo_scope, std::optional<std::string>(""));
  EXPECT_EQ(meta.overlay_of, full.overlay_of);
}

TEST(PackageBuilders, PlaceholderDocumentsDependOnlyOnIdentity) {
  auto a = build::build_placeholder_refs("ob.ai.module.demo", "0.1.0");
  EXPECT_EQ(a, build::build_placeholder_refs("ob.ai.module.demo", "0.1.0"));
  // Only the SBOM carries the identity, as escaped JSON strings.
  auto b = build::build_placeholder_refs("ob.ai.\"odd\\id", "1\n2");
  // These four documents must be equal for two different identities, which shows that neither id
  // nor version appears in them. at() throws if a builder drops or renames one, so a missing
  // document fails the test too.
  for (const auto& name : {"payload.json", "ontology.json", "provenance.json", "nix.json"}) {
    EXPECT_EQ(a.at(name), b.at(name)) << name;
  }
  const std::string& sbom = b.at("sbom.spdx.json");
  EXPECT_NE(sbom.find("\"documentNamespace\": \"https://sdk.ai-zorvane-os.org/sbom/"
                      "ob.ai.\\\"odd\\\\id/1\\n2\""),
            std::string::npos)
      << sbom;
  // The suffix goes inside the quoted string after the escaped id, and the version is not part of
  // the name.
  EXPECT_NE(sbom.find("\"name\": \"ob.ai.\\\"odd\\\\id-sbom\""), std::string::npos) << sbom;
}

// A staging tree in a fresh temporary directory.
using support::testing::Tree;

// Skills are declared as review, then notes, the reverse of alphabetical order. The governance
// section is there but has no keys.
const std::string kNativeToml =
    "[module]\n"
    "id = \"ob.ai.module.native\"\n"
    "version = \"0.3.1\"\n"
    "kind = \"work\"\n"
    "capabilities = [\"native.run\", \"native.inspect\"]\n"
    "skills = [\"review\", \"notes\"]\n"
    "\n"
    "[ontology]\n"
    "context = \"https://example.org/ctx\"\n"
    "type = \"Native\"\n"
    "\n"
    "[build]\n"
    "wasm = false\n"
    "native_helper = true\n"
    "\n"
    "[governance]\n";

// The literal is split after \x7F because a hex escape takes in every hex digit that follows, and
// the E of ELF is one. The 7 bytes and 9 zeros make up the 16-byte ELF identification; with "body"
// the whole is 20 bytes.
const std::string kElf = std::string(
                             "\x7F"
                             "ELF\x01\x01\x01",
                             7) +
                         std::string(9, '\0') + "body";

// The files of the native fixture, in one order or the other.
void fill_native_tree(const Tree& t, bool reversed) {
  // The set covers a stray file beside the binary, a dot file, a link to a sibling and a file two
  // directories deep. The lambdas capture t by reference, which is sound because they run before
  // this function returns.
  std::vector<std::function<void()>> steps = {
      [&] { t.file("semantic-module.toml", kNativeToml); },
      [&] { t.file("bin/zv-native", kElf); },
      [&] { t.file("bin/notes.txt", "ignored\n"); },
      [&] { t.file("skills/review/SKILL.md", "# Review\n"); },
      [&] { t.file("skills/review/.config", "k = v\n"); },
      [&] { t.file("skills/review/scripts/run.sh", "#!/bin/sh\n"); },
      [&] { t.link("skills/review/scripts/again.sh", "run.sh"); },
      [&] { t.file("skills/notes/SKILL.md", "# Notes\n"); },
      [&] { t.file("skills/notes/a/b/c.txt", "deep\n"); },
  };
  // Creation order can change the order in which a directory lists its entries, and that is what
  // the reproducibility tests vary. Reversed, again.sh is linked before run.sh exists, so t.link
  // must accept a target that is not there yet.
  if (reversed) std::reverse(steps.begin(), steps.end());
  for (auto& step : steps) step();
}

TEST(PackageBuilders, NativeModulePackageMatchesGolden) {
  Tree t;
  fill_native_tree(t, false);
  auto built = build::build_native_module_package(t.root);
  // The streamed part of a gtest assertion is evaluated on failure alone, so error() is not called
  // on a result that holds a value.
  ASSERT_TRUE(built) << built.error().message();
  expect_package_golden("native", built->manifest, built->ref_files);
  // The real descriptors describe the files that the map holds.
  const auto& refs = built->manifest.refs;
  ASSERT_TRUE(refs.native_binaries && refs.skill_assets);
  // The digest is computed afresh from the bytes in the map, so a descriptor made from any other
  // serialization of the same document would fail.
  EXPECT_EQ(refs.native_binaries->digest,
            support::digest::sha256_digest(built->ref_files.at("native_binaries.json")));
  EXPECT_EQ(refs.skill_assets->size, built->ref_files.at("skill_assets.json").size());
  // The binary and five distinct skill contents (again.sh repeats run.sh).
  EXPECT_EQ(built->blobs.size(), 6u);
  // Blobs are keyed by the bare hex digest of their contents. bytes_of returns the content whether
  // it is held in memory or has to be read from the staging file, so t must still exist here.
  EXPECT_EQ(zvsdk_package::testing::bytes_of(built->blobs.at(support::digest::sha256_hex(kElf))),
            kElf);
}

TEST(PackageBuilders, NativePackagesAreReproducible) {
  Tree first, second;
  fill_native_tree(first, false);
  fill_native_tree(second, true);
  // Building the first tree twice shows that a build leaves nothing behind that alters the next
  // one; the second tree adds a different location and creation order.
  auto a = build::build_native_module_package(first.root);
  auto again = build::build_native_module_package(first.root);
  auto b = build::build_native_module_package(second.root);
  ASSERT_TRUE(a && again && b);
  for (const auto* other : {&*again, &*b}) {
    EXPECT_EQ(pkg::write_manifest(a->manifest), pkg::write_manifest(other->manifest));
    EXPECT_EQ(a->ref_files, other->ref_files);
    // Contents are compared rather than the blob sources, since sources from two trees may name
    // different paths for the same bytes.
    EXPECT_EQ(zvsdk_package::testing::blob_bytes(a->blobs),
              zvsdk_package::testing::blob_bytes(other->blobs));
  }
}

TEST(PackageBuilders, StagingWithoutHelperOrSkillsEqualsModulePackage) {
  const std::string toml =
      "[module]\nid = \"ob.ai.module.plain\"\nversion = \"2.0.0\"\nkind = \"control\"\n"
      "capabilities = [\"plain.do\"]\n"
      "[ontology]\ncontext = \"c\"\ntype = \"t\"\n"
      "[build]\nwasm = true\n"
      "[governance]\ntenant_id = \"\"\n";
  Tree t;
  t.file("semantic-module.toml", toml);
  t.file("bin/zv-native", kElf);  // ignored without native_helper
  auto native = build::build_native_module_package(t.root);
  ASSERT_TRUE(native) << native.error().message();
  // The same text is parsed separately and given to the in-memory builder. The empty tenant_id
  // thus also has to survive the trip through TOML equally on both routes.
  auto parsed = mf::read_module_manifest(toml);
  ASSERT_TRUE(parsed);
  auto plain = build::build_module_package(*parsed);
  EXPECT_EQ(native->manifest, plain.manifest);
  EXPECT_EQ(native->ref_files, plain.ref_files);
  EXPECT_TRUE(native->blobs.empty());
  EXPECT_FALSE(native->manifest.refs.native_binaries);
  EXPECT_FALSE(native->manifest.refs.skill_assets);
}

// The tree grows between the two builds, and each state should stop the scan at a different point.
TEST(PackageBuilders, NativeBuilderPassesScanErrorsOn) {
  Tree t;
  auto missing = build::build_native_module_package(t.root);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind,
            zvsdk_package::build::staging::StagingError::Kind::ManifestNotFound);
  EXPECT_EQ(missing.error().message(), "semantic-module.toml not found in staging directory");

  t.file("semantic-module.toml", kNativeToml);
  // The helper binary is put in place because the manifest asks for one. That leaves the
  // undeclared-on-disk notes skill as the single thing missing, and the error must name it.
  t.file("bin/zv-native", kElf);
  t.file("skills/review/SKILL.md", "x");
  auto no_notes = build::build_native_module_package(t.root);
  ASSERT_FALSE(no_notes);
  EXPECT_EQ(no_notes.error().message(),
            "skills/notes/ directory missing but declared in module.skills");
}

// What the builders make is what the package checks accept, placeholders included; only what
// the manifest itself gets wrong is refused.
TEST(PackageBuilders, BuiltPackagesPassThePackageChecks) {
  // Failures here are EXPECTs, so both checks run for each package even when the first one fails.
  auto check = [](const pkg::ZvPackageManifest& manifest, const build::RefFiles& refs) {
    auto valid = zvsdk_package::validate::validate_package(manifest);
    EXPECT_TRUE(valid) << valid.error().message();
    auto shapes = zvsdk_package::metadata::validate_metadata_refs(
        refs.at("sbom.spdx.json"), refs.at("provenance.json"), refs.at("nix.json"));
    EXPECT_TRUE(shapes) << shapes.error().message();
  };
  auto agent = build::build_agent_package(sample_agent());
  check(agent.manifest, agent.ref_files);
  auto module = sample_module();
  // The fixture's repeated and empty capabilities are replaced by a single plain one before the
  // package is held to validation.
  module.module.capabilities = {"demo.read"};
  module.governance.reset();
  auto plain = build::build_module_package(module);
  check(plain.manifest, plain.ref_files);
  Tree t;
  fill_native_tree(t, false);
  auto native = build::build_native_module_package(t.root);
  ASSERT_TRUE(native) << native.error().message();
  check(native->manifest, native->ref_files);

  // A capability listed twice is carried as it stands and refused by validation.
  module.module.capabilities = {"demo.read", "demo.read"};
  // Governance was reset above and the module passed with one capability, so the repeat is the
  // sole difference from an accepted package and must be the cause of the error.
  auto twice =
      zvsdk_package::validate::validate_package(build::build_module_package(module).manifest);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind,
            zvsdk_package::validate::PackageValidationError::Kind::DuplicateCapability);
}

// Two copies of a staging tree, made in opposite orders, pack into byte-identical archives that
// read back as what was built.
TEST(PackageBuilders, NativePackagesPackIdentically) {
  // Archives go into a third tree, so that writing them does not add files to either staging tree.
  Tree first, second, out;
  fill_native_tree(first, false);
  fill_native_tree(second, true);
  auto a = build::build_native_module_package(first.root);
  auto b = build::build_native_module_package(second.root);
  ASSERT_TRUE(a && b);
  namespace archive = zvsdk_package::archive;
  ASSERT_TRUE(
      archive::write_package_with_blobs(a->manifest, a->ref_files, a->blobs, out.root / "a.zvpkg"));
  ASSERT_TRUE(
      archive::write_package_with_blobs(b->manifest, b->ref_files, b->blobs, out.root / "b.zvpkg"));
  auto bytes_a = support::files::read_file(out.root / "a.zvpkg");
  auto bytes_b = support::files::read_file(out.root / "b.zvpkg");
  ASSERT_TRUE(bytes_a && bytes_b);
  EXPECT_EQ(*bytes_a, *bytes_b);

  archive::ReadRules rules;
  // The blobs' bytes are asked for because the last check compares them, by key, with the contents
  // that were packed.
  rules.keep_blobs = true;
  auto back = archive::read_package_contents(out.root / "a.zvpkg", rules);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->manifest, a->manifest);
  EXPECT_EQ(back->ref_files, a->ref_files);
  EXPECT_EQ(back->blobs, zvsdk_package::testing::blob_bytes(a->blobs));
}

}  // namespace

namespace {

// A sink that keeps nothing: the streaming read's own digests are what is compared.
struct DiscardingSink : zvsdk_package::archive::BlobSink {
  void begin(std::string_view, std::uint64_t) override {}
  void write(std::string_view) override {}
  void end() override {}
};

// The delivered 32-bit build packs skill files of more than 4 GiB in all, one of them larger
// than 4 GiB itself (sparse, so the test stays quick), and the archive reads back with the same
// digests and sizes.
TEST(PackageBuilders, PacksMoreThanFourGibibytes) {
  // Outside a template, if constexpr still has both branches checked by the compiler, so the code
  // below must also compile where pointers are 64 bits wide, even though it does not run there.
  if constexpr (sizeof(void*) > 4) {
    GTEST_SKIP() << "the limit was that of a 32-bit process";
  } else {
    Tree t;
    t.file("semantic-module.toml",
           "[module]\nid = \"ob.ai.module.huge\"\nversion = \"1.0.0\"\nkind = \"work\"\n"
           "capabilities = [\"huge.read\"]\nskills = [\"big\"]\n"
           "[ontology]\ncontext = \"c\"\ntype = \"t\"\n[build]\nwasm = false\n");
    t.file("skills/big/SKILL.md", "# Big\n");
    // The value is 4294967296 + 4099 = 4294971395. Cut to 32 bits it would be 4099, so a truncated
    // size cannot pass the comparison below. The cast comes before the shift because 4 << 30 does
    // not fit a 32-bit int.
    const std::uint64_t huge = (std::uint64_t{4} << 30) + 4099;
    {
      support::files::Fd fd(
          ::open((t.root / "skills/big/huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      // If open failed, pwrite on the invalid descriptor returns -1 and the test stops here.
      ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
      // The offset, 3221225472, is beyond what a signed 32-bit off_t can hold, so the build needs
      // 64-bit file offsets.
      ASSERT_EQ(::pwrite(fd.get(), "middle", 6, off_t{3} << 30), 6);
      // Ending exactly at huge, this write sets the file's length. The gaps between the three
      // writes read back as zeros, and data on both sides of them shows up in the digest.
      ASSERT_EQ(::pwrite(fd.get(), "tail", 4, static_cast<off_t>(huge - 4)), 4);
    }
    auto built = build::build_native_module_package(t.root);
    ASSERT_TRUE(built) << built.error().message();
    auto skills = pkg::read_skill_assets(built->ref_files.at("skill_assets.json"));
    ASSERT_TRUE(skills);
    ASSERT_EQ(skills->size(), 1u);
    // A reference into skills, which therefore has to stay alive until the last loop has used the
    // entries.
    const auto& entries = skills->front().entries;
    // SKILL.md is expected first and huge.bin second, as in byte order, where capitals sort before
    // small letters.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].path, "huge.bin");
    EXPECT_EQ(entries[1].size, huge);

    Tree out;
    const fs::path archive = out.root / "huge.zvpkg";
    auto written = zvsdk_package::archive::write_package_with_blobs(
        built->manifest, built->ref_files, built->blobs, archive);
    ASSERT_TRUE(written) << written.error().message();
    // The streaming read passes blob data through the sink in pieces. Holding the large blob in
    // memory is not possible here, as it exceeds the address space of a 32-bit process.
    DiscardingSink sink;
    auto back = zvsdk_package::archive::read_package_stream(archive, {}, sink);
    ASSERT_TRUE(back) << back.error().package.message();
    EXPECT_EQ(back->manifest, built->manifest);
    EXPECT_EQ(back->ref_files, built->ref_files);
    ASSERT_EQ(back->blobs.size(), 2u);
    for (const auto& entry : entries) {
      // Digests in the skill document carry a seven-character prefix before the hex, while the
      // blob map is keyed by the hex alone.
      const std::string key = entry.digest.substr(7);
      ASSERT_EQ(back->blobs.count(key), 1u) << entry.path;
      EXPECT_EQ(back->blobs.at(key).digest, entry.digest) << entry.path;
      EXPECT_EQ(back->blobs.at(key).size, entry.size) << entry.path;
    }
  }
}

}  // namespace
