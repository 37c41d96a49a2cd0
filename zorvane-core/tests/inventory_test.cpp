// The package inventory: inventory.json byte for byte, its reading rules and the lookups.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/testing/tree.hpp"
#include "zorvane-core/package/inventory.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = zvsdk_package::model;
using support::testing::Tree;
using zorvane_core::package::inventory::GovernanceMetadataSummary;
using zorvane_core::package::inventory::InstalledPackageRecord;
using zorvane_core::package::inventory::ManifestSummary;
using zorvane_core::package::inventory::PackageInventory;

// Repeats one character 64 times, the length of a SHA-256 in hex, without hashing anything.
// Another character gives another digest, so digest('1') matches the run of ones in kFullRecord
// and a mix-up of two references would show.
std::string digest(char c) {
  return "sha256:" + std::string(64, c);
}

// Takes the content without looking at the error, so it is meant for files that the test expects
// to exist.
std::string read(const fs::path& path) {
  return support::files::read_file(path).value();
}

// Sets the plain fields and leaves the counts, the summary, binary_path and skills_dir at their
// defaults. The second package of kFullRecord depends on that: its counts are 0 and it has no
// binary_path or skills_dir key.
InstalledPackageRecord record(std::string id, std::string version) {
  InstalledPackageRecord r;
  r.package_id = std::move(id);
  r.version = std::move(version);
  r.kind = "agent";
  r.package_digest = digest('a');
  // The 125 milliseconds have to survive saving and loading; a writer that cut times to whole
  // seconds would fail the byte comparison.
  r.installed_at = support::time::parse("2026-03-01T09:30:00.125Z").value();
  r.source_path = "/srv/x.zvpkg";
  // Built from the fields of r because id and version have been moved from by now. record("a.b.c",
  // "1") gives "/store/a.b.c/1".
  r.store_path = "/store/" + r.package_id + "/" + r.version;
  r.capabilities = {"c"};
  return r;
}

// A manifest with every optional part set.
model::ZvPackageManifest full_manifest() {
  model::ZvPackageManifest m;
  m.schema_version = "1";
  m.package = {"ob.ai.module.ledger", "1.2.0", model::PackageKind::SemanticModule};
  m.capability_scope.capabilities = {"ledger.read", "ledger.write"};
  // The middle list, model_classes, is empty on purpose: inside requirements that are present, an
  // empty list is still written, as [].
  m.realization_requirements = model::RealizationRequirements{{"chat"}, {}, {"llama"}};
  // tenant_id and repo_scope stay unset, so the governance object in kFullRecord has five keys
  // instead of seven. An unset value must drop its key, not write null.
  m.governance = model::GovernanceMetadata{
      .package_role = "overlay",
      .identity_scope = "workspace",
      .source_owner_repo = "acme/ledger",
      .tenant_id = std::nullopt,
      .workspace_scope = "ws-1",
      .repo_scope = std::nullopt,
      .overlay_of = {"ob.ai.module.base"},
  };
  // Each reference gets its own digest digit, size and path, so a summary that swapped two of them
  // could not pass.
  m.refs.payload = {"application/wasm", digest('1'), 10, "refs/payload.wasm"};
  m.refs.sbom =
      model::RefDescriptor{"application/spdx+json", digest('2'), 20, "refs/sbom.spdx.json"};
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold. The size must therefore stay 64
  // bits wide from the manifest through the summary to the file.
  m.refs.native_binaries = model::RefDescriptor{"application/json", digest('3'), 4294967296,
                                                "refs/native_binaries.json"};
  // This signature does not show up in the expected text; the signature_count there is the number
  // that full_inventory() sets by hand.
  m.signatures = {{"k", "id", digest('4'), "signatures/s"}};
  return m;
}

// The exact bytes that save() must write for full_inventory(): two spaces per level, a fixed key
// order and no newline after the last brace. The first package has its optional parts filled, the
// second shows what remains without them. Two tests compare with this text, so a change to the key
// order or spacing of the writer has to be made here too.
constexpr std::string_view kFullRecord = R"({
  "packages": [
    {
      "package_id": "ob.ai.module.ledger",
      "version": "1.2.0",
      "kind": "semantic-module",
      "package_digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "installed_at": "2026-03-01T09:30:00.125Z",
      "source_path": "/srv/x.zvpkg",
      "store_path": "/store/ob.ai.module.ledger/1.2.0",
      "signature_count": 4294967295,
      "attestation_count": 0,
      "capabilities": [
        "ledger.read",
        "ledger.write"
      ],
      "manifest_summary": {
        "kind": "semantic-module",
        "capabilities": [
          "ledger.read",
          "ledger.write"
        ],
        "realization_requirements": {
          "model_interfaces": [
            "chat"
          ],
          "model_classes": [],
          "backend_families": [
            "llama"
          ]
        },
        "governance": {
          "package_role": "overlay",
          "identity_scope": "workspace",
          "workspace_scope": "ws-1",
          "source_owner_repo": "acme/ledger",
          "overlay_of": [
            "ob.ai.module.base"
          ]
        },
        "refs": {
          "payload": {
            "media_type": "application/wasm",
            "digest": "sha256:1111111111111111111111111111111111111111111111111111111111111111",
            "size": 10,
            "path": "refs/payload.wasm"
          },
          "sbom": {
            "media_type": "application/spdx+json",
            "digest": "sha256:2222222222222222222222222222222222222222222222222222222222222222",
            "size": 20,
            "path": "refs/sbom.spdx.json"
          },
          "native_binaries": {
            "media_type": "application/json",
            "digest": "sha256:3333333333333333333333333333333333333333333333333333333333333333",
            "size": 4294967296,
            "path": "refs/native_binaries.json"
          }
        }
      },
      "binary_path": "bin/ledger",
      "skills_dir": "skills/"
    },
    {
      "package_id": "a.b.c",
      "version": "1",
      "kind": "agent",
      "package_digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "installed_at": "2026-03-01T09:30:00.125Z",
      "source_path": "/srv/x.zvpkg",
      "store_path": "/store/a.b.c/1",
      "signature_count": 0,
      "attestation_count": 0,
      "capabilities": [
        "c"
      ],
      "manifest_summary": {
        "kind": "agent",
        "capabilities": [],
        "governance": {},
        "refs": {
          "payload": {
            "media_type": "m",
            "digest": "d",
            "size": 0,
            "path": "p"
          }
        }
      }
    }
  ]
})";

// Builds the counterpart of kFullRecord. Values that also occur in the manifest are taken from it,
// so the record and its summary agree.
PackageInventory full_inventory() {
  const model::ZvPackageManifest manifest = full_manifest();
  InstalledPackageRecord full = record(manifest.package.id, manifest.package.version);
  full.kind = "semantic-module";
  full.capabilities = manifest.capability_scope.capabilities;
  // The largest value of an unsigned 32-bit integer is still accepted; ReadErrors shows that
  // 4294967296, one higher, is refused when read.
  full.signature_count = 4294967295;
  full.manifest_summary = ManifestSummary::from_manifest(manifest);
  full.binary_path = "bin/ledger";
  full.skills_dir = "skills/";

  InstalledPackageRecord bare = record("a.b.c", "1");
  // The governance is present but has nothing set, which is written as {}, while the nullopt
  // before it leaves out realization_requirements altogether. The empty overlay_of is left out as
  // well, although the empty capabilities list is written as [].
  bare.manifest_summary =
      ManifestSummary{"agent", {}, std::nullopt, GovernanceMetadataSummary{}, {{"m", "d", 0, "p"}}};
  // Records are saved in list order, so the full one has to come first to match kFullRecord.
  return PackageInventory({full, bare});
}

// Checks the written text before loading it again, so a writer and a reader that share the same
// mistake cannot pass by agreeing with each other.
TEST(Inventory, SavesEveryKeyInOrderAndLeavesOutWhatIsAbsent) {
  Tree t;
  const PackageInventory inventory = full_inventory();
  ASSERT_TRUE(inventory.save(t.root / "inventory.json").has_value());
  EXPECT_EQ(read(t.root / "inventory.json"), kFullRecord);

  auto loaded = PackageInventory::load(t.root / "inventory.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // Compares whole records. The empty governance of the second package must come back as present
  // and empty, not as absent.
  EXPECT_EQ(loaded->packages(), inventory.packages());
}

TEST(Inventory, MissingFileIsEmptyAndSavesTheEmptyDocument) {
  Tree t;
  // Neither the file nor its directories exist, which load() reports as an empty inventory and not
  // as an error. A first run thus needs no setup.
  auto loaded = PackageInventory::load(t.root / "no/such/inventory.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(loaded->packages().empty());
  // The same path now has to be created, including the missing directories "no" and "such".
  ASSERT_TRUE(loaded->save(t.root / "no/such/inventory.json").has_value());
  EXPECT_EQ(read(t.root / "no/such/inventory.json"), "{\n  \"packages\": []\n}");

  // Only a missing file counts as empty. A directory in its place is an error, so an unreadable
  // inventory is not mistaken for one without packages.
  t.dir("dir/inventory.json");
  EXPECT_EQ(PackageInventory::load(t.root / "dir/inventory.json").error().message(),
            "io error: Is a directory");
  // A regular file stands where the parent directory should be, so save() cannot create the
  // directory and must return the system's error.
  t.file("blocked", "");
  EXPECT_EQ(PackageInventory().save(t.root / "blocked/inventory.json").error().message(),
            "io error: Not a directory");
}

// Saves through a symbolic link and checks both ends: the link stays a link, and the file behind
// it gets the new content with its old permissions.
TEST(Inventory, SaveReplacesTheFileALinkLeadsToAndKeepsItsMode) {
  Tree t;
  t.file("real/inventory.json", "{}");
  fs::permissions(t.root / "real/inventory.json", fs::perms(0640));
  // The link target is relative to the directory of the link, "pk", and so leads to
  // real/inventory.json beside it.
  t.link("pk/inventory.json", "../real/inventory.json");
  ASSERT_TRUE(full_inventory().save(t.root / "pk/inventory.json").has_value());
  // Renaming a new file onto the path as given would put a regular file in place of the link and
  // leave the real inventory outdated.
  EXPECT_TRUE(fs::is_symlink(t.root / "pk/inventory.json"));
  EXPECT_EQ(read(t.root / "real/inventory.json"), kFullRecord);
  // 0640 was set on the old file, so content that arrives in a newly created file must be given
  // that mode explicitly.
  EXPECT_EQ(fs::status(t.root / "real/inventory.json").permissions(), fs::perms(0640));
  // Nothing is left beside either of them.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.root / "real"), fs::directory_iterator()), 1);
  // The count of one is the link itself; a temporary file left in this directory would make it
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.root / "pk"), fs::directory_iterator()), 1);

  // A new file gets 0666 less the mask.
  const mode_t mask = ::umask(027);
  ASSERT_TRUE(PackageInventory().save(t.root / "new/inventory.json").has_value());
  ::umask(mask);
  // 0666 without the bits of 027 is 0640. The number equals the one above, but here it comes from
  // the mask and not from an earlier file.
  EXPECT_EQ(fs::status(t.root / "new/inventory.json").permissions(), fs::perms(0640));
}

// Reading is more lenient than writing. Whatever accepted form the input has, saving turns it into
// the one form that the other tests compare byte for byte.
TEST(Inventory, ReadsAliasesPositionalRecordsAndOffsetsThenWritesTheCanonicalForm) {
  Tree t;
  // "assets" stands in for "packages", and the unknown keys "schema" and "origin" are skipped. The
  // first record is an array whose values follow the field order; it ends after capabilities, so
  // the three optional fields behind that may be missing. In the second record the same three are
  // null, which also means absent.
  t.file("inventory.json", R"({"schema": 2, "assets": [
    ["a.b.c", "1", "custom-kind", "d", "2026-03-01T11:30:00+02:00", "s", "st", 1, 2, []],
    {"package_id": "a.b.d", "version": "1", "kind": "agent", "package_digest": "d",
     "installed_at": "2026-03-01T09:30:00.120000Z", "source_path": "s", "store_path": "st",
     "signature_count": 0, "attestation_count": 0, "capabilities": [], "manifest_summary": null,
     "binary_path": null, "skills_dir": null, "origin": "kept nowhere"}
  ]})");
  auto loaded = PackageInventory::load(t.root / "inventory.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->save(t.root / "inventory.json").has_value());
  // 11:30 at +02:00 becomes 09:30Z. A time without a fraction is written without one, while
  // .120000 is shortened to the three digits .120. Null values do not return as null: their keys
  // are gone.
  EXPECT_EQ(read(t.root / "inventory.json"), R"({
  "packages": [
    {
      "package_id": "a.b.c",
      "version": "1",
      "kind": "custom-kind",
      "package_digest": "d",
      "installed_at": "2026-03-01T09:30:00Z",
      "source_path": "s",
      "store_path": "st",
      "signature_count": 1,
      "attestation_count": 2,
      "capabilities": []
    },
    {
      "package_id": "a.b.d",
      "version": "1",
      "kind": "agent",
      "package_digest": "d",
      "installed_at": "2026-03-01T09:30:00.120Z",
      "source_path": "s",
      "store_path": "st",
      "signature_count": 0,
      "attestation_count": 0,
      "capabilities": []
    }
  ]
})");

  // A document without the packages key is an empty inventory, unlike a record without
  // installed_at, which ReadErrors expects to fail.
  t.file("empty.json", "{}");
  EXPECT_TRUE(PackageInventory::load(t.root / "empty.json")->packages().empty());
  // A summary given with empty governance and an empty overlay list.
  t.file("summary.json", R"({"packages": [["a.b.c", "1", "agent", "d", "2026-03-01T09:30:00Z",
    "s", "st", 0, 0, [], {"kind": "agent", "capabilities": [], "governance": {"overlay_of": []},
    "refs": {"payload": ["m", "d", 1, "p"], "sbom": null}}]]})");
  // The summary is the eleventh value of the positional record, directly after capabilities, and
  // its payload is positional too: media type, digest, size, path.
  auto summary = PackageInventory::load(t.root / "summary.json");
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  const auto& governance = summary->packages()[0].manifest_summary->governance;
  ASSERT_TRUE(governance.has_value());
  // An explicit empty overlay_of equals one that was never given, yet the governance object itself
  // must still be present.
  EXPECT_EQ(*governance, GovernanceMetadataSummary{});
  EXPECT_FALSE(summary->packages()[0].manifest_summary->refs.sbom.has_value());
}

TEST(Inventory, ReadErrors) {
  // Holds the start of a record without signature_count, which the cases add last. Its third line
  // is 46 characters long, so `"signature_count": 4294967296` with its 29 characters ends at
  // column 75, the position in that case's message.
  const std::string head =
      R"({"packages": [{"package_id": "a", "version": "1", "kind": "k", "package_digest": "d",
  "installed_at": "2026-03-01T09:30:00Z", "source_path": "s", "store_path": "t",
  "attestation_count": 0, "capabilities": [], )";
  // Positions point at the character where the reader noticed the problem: the closing quote of a
  // repeated key, the last digit of a bad number, or the closing brace of an object that lacks a
  // field. A field and its alias count as the same field, so "assets" followed by "packages" is a
  // duplicate. Arrays are accepted for structs, which is why [1] fails on its first element and
  // not on the outer array.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"packages": [], "packages": []})",
       "json error: duplicate field `packages` at line 1 column 27"},
      {R"({"assets": [], "packages": []})",
       "json error: duplicate field `packages` at line 1 column 25"},
      {R"({"packages": [{"package_id": "a", "version": "1", "kind": "k", "package_digest": "d",
         "source_path": "s", "store_path": "t", "signature_count": 0, "attestation_count": 0,
         "capabilities": []}]})",
       "json error: missing field `installed_at` at line 3 column 28"},
      {head + R"("signature_count": 4294967296}]})",
       "json error: invalid value: integer `4294967296`, expected u32 at line 3 column 75"},
      {head + R"("signature_count": 0, "manifest_summary": []}]})",
       "json error: invalid length 0, expected struct ManifestSummary with 5 elements at line 3 "
       "column 90"},
      {head + R"("signature_count": 0, "manifest_summary": {"kind": "k", "capabilities": [],
        "refs": 1}}]})",
       "json error: invalid type: integer `1`, expected struct ManifestRefsSummary at line 4 "
       "column 17"},
      {head + R"("signature_count": 0, "manifest_summary": {"kind": "k", "capabilities": [],
        "refs": {"payload": {"media_type": "m", "digest": "d", "size": 1}}}}]})",
       "json error: missing field `path` at line 4 column 73"},
      {head + R"("signature_count": 0, "manifest_summary": {"kind": "k", "capabilities": [],
        "governance": "none", "refs": {}}}]})",
       "json error: invalid type: string \"none\", expected struct GovernanceMetadataSummary at "
       "line 4 column 28"},
      {head + R"("signature_count": 0, "manifest_summary": {"kind": "k", "capabilities": [],
        "realization_requirements": 0}}]})",
       "json error: invalid type: integer `0`, expected struct RealizationRequirements at line 4 "
       "column 37"},
      {R"({"packages": {}})",
       "json error: invalid type: map, expected a sequence at line 1 column 14"},
      {R"([1])", "json error: invalid type: integer `1`, expected a sequence at line 1 column 2"},
      {R"({"packages": [1]})",
       "json error: invalid type: integer `1`, expected struct InstalledPackageRecord at line 1 "
       "column 15"},
      {R"(true)",
       "json error: invalid type: boolean `true`, expected struct PackageInventory at line 1 "
       "column 4"},
  };
  for (const auto& [text, message] : cases) {
    Tree t;
    t.file("inventory.json", text);
    auto loaded = PackageInventory::load(t.root / "inventory.json");
    // Stops here if a text loads after all, since the next line needs an error to read.
    ASSERT_FALSE(loaded.has_value()) << text;
    EXPECT_EQ(loaded.error().message(), message) << text;
  }
}

TEST(Inventory, ResolvesOnlyTheExactIdentity) {
  // The constructor takes the same identity twice, which add() would refuse, so an ambiguous
  // inventory can be set up. The positions are a.b.c 1.0 at 0, x.y.z at 1, a.b.c 2.0 at 2 and
  // d.u.p at 3 and 4.
  PackageInventory inventory({record("a.b.c", "1.0"), record("x.y.z", "1"), record("a.b.c", "2.0"),
                              record("d.u.p", "1"), record("d.u.p", "1")});
  struct Case {
    const char* id;
    std::optional<std::string_view> version;
    std::string result;  // the position, or the error
  };
  // A position counts in the whole list: a.b.c 2.0 gives 2, not its place among the a.b.c records.
  // Versions and ids are compared as text, so "1.0.0" does not match "1.0" and "A.b.c" does not
  // match "a.b.c". Naming the version does not help d.u.p, because both of its records have it.
  const Case cases[] = {
      {"a.b.c", std::nullopt,
       "multiple versions installed for a.b.c: 1.0, 2.0. Use --version to specify."},
      {"a.b.c", "2.0", "2"},
      {"a.b.c", "3.0", "package not found: a.b.c"},
      {"a.b.c", "1.0.0", "package not found: a.b.c"},
      {"A.b.c", "1.0", "package not found: A.b.c"},
      {"x.y.z", std::nullopt, "1"},
      {"d.u.p", "1", "multiple versions installed for d.u.p: 1, 1. Use --version to specify."},
      {"d.u.p", std::nullopt,
       "multiple versions installed for d.u.p: 1, 1. Use --version to specify."},
  };
  for (const Case& c : cases) {
    auto resolved = inventory.resolve_unique(c.id, c.version);
    const std::string shown = resolved ? std::to_string(*resolved) : resolved.error().message();
    EXPECT_EQ(shown, c.result) << c.id << " " << c.version.value_or("<none>");
    auto found = inventory.find(c.id, c.version);
    // find() must succeed exactly when resolve_unique() does; the branches below rely on that to
    // choose between value and error.
    ASSERT_EQ(found.has_value(), resolved.has_value());
    if (found) {
      // Compares addresses, so find() has to point into the inventory's own list and not at a
      // copy.
      EXPECT_EQ(*found, &inventory.packages()[*resolved]);
    } else {
      EXPECT_EQ(found.error().message(), c.result);
    }
  }
}

TEST(Inventory, AddRefusesAnInstalledIdentityAndTakeKeepsTheOrder) {
  PackageInventory inventory({record("a.b.c", "1")});
  EXPECT_EQ(inventory.add(record("a.b.c", "1")).error().message(),
            "package already installed: a.b.c v1");
  // A refused add() must leave the list as it was.
  EXPECT_EQ(inventory.packages().size(), 1u);
  ASSERT_TRUE(inventory.add(record("a.b.c", "2")).has_value());
  ASSERT_TRUE(inventory.add(record("a.b.d", "1")).has_value());

  // take() wants a position, so the identity is resolved first. That position holds only until the
  // list changes: removing entry 0 moves a.b.c 2 from 1 to 0 and a.b.d from 2 to 1.
  EXPECT_EQ(inventory.take(*inventory.resolve_unique("a.b.c", "1")).version, "1");
  ASSERT_EQ(inventory.packages().size(), 2u);
  EXPECT_EQ(inventory.packages()[0].version, "2");
  EXPECT_EQ(*inventory.resolve_unique("a.b.d", "1"), 1u);
  // With one version left the id alone is unambiguous again, so no version is needed.
  EXPECT_EQ(*inventory.resolve_unique("a.b.c", std::nullopt), 0u);
  ASSERT_TRUE(inventory.add(record("a.b.c", "1")).has_value());
  // The identity is free again after take(), but the record goes to the end, at 2, and does not
  // return to its old position 0.
  EXPECT_EQ(*inventory.resolve_unique("a.b.c", "1"), 2u);
}

TEST(Inventory, SummaryCopiesTheManifest) {
  model::ZvPackageManifest manifest = full_manifest();
  const ManifestSummary summary = ManifestSummary::from_manifest(manifest);
  EXPECT_EQ(summary.kind, "semantic-module");
  EXPECT_EQ(summary.capabilities, manifest.capability_scope.capabilities);
  EXPECT_EQ(summary.realization_requirements, manifest.realization_requirements);
  EXPECT_EQ(summary.refs.payload, manifest.refs.payload);
  EXPECT_EQ(summary.refs.sbom, manifest.refs.sbom);
  EXPECT_EQ(summary.refs.native_binaries, manifest.refs.native_binaries);
  // The manifest never set these four, and the summary must not invent them.
  EXPECT_FALSE(summary.refs.ontology || summary.refs.provenance || summary.refs.nix ||
               summary.refs.skill_assets);
  ASSERT_TRUE(summary.governance.has_value());
  // The summary orders its fields differently from the manifest's governance, with workspace_scope
  // before source_owner_repo, and designated initializers must follow that order. The outer
  // parentheses keep the macro from splitting the value at its commas.
  EXPECT_EQ(*summary.governance, (GovernanceMetadataSummary{
                                     .package_role = "overlay",
                                     .identity_scope = "workspace",
                                     .workspace_scope = "ws-1",
                                     .source_owner_repo = "acme/ledger",
                                     .tenant_id = std::nullopt,
                                     .repo_scope = std::nullopt,
                                     .overlay_of = {"ob.ai.module.base"},
                                 }));

  manifest.package.kind = model::PackageKind::Agent;
  // A manifest without governance gives a summary without it, not an empty one; in the saved file
  // that is the difference between no key and {}.
  manifest.governance.reset();
  manifest.realization_requirements.reset();
  const ManifestSummary bare = ManifestSummary::from_manifest(manifest);
  EXPECT_EQ(bare.kind, "agent");
  EXPECT_FALSE(bare.governance.has_value());
  EXPECT_FALSE(bare.realization_requirements.has_value());
}

}  // namespace
