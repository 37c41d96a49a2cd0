// The acquisition, admission and authorization registries: their files, byte for byte, and the
// operations on their records.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/testing/tree.hpp"
#include "zorvane-core/package/acquire.hpp"
#include "zorvane-core/package/activation.hpp"
#include "zorvane-core/package/admission.hpp"

namespace {

namespace fs = std::filesystem;
using support::testing::Tree;
using zorvane_core::package::acquire::AcquisitionRecord;
using zorvane_core::package::acquire::AcquisitionRegistry;
using zorvane_core::package::activation::ActivationRecord;
using zorvane_core::package::activation::ActivationRegistry;
using zorvane_core::package::admission::AdmissionDecision;
using zorvane_core::package::admission::AdmissionRecord;
using zorvane_core::package::admission::AdmissionRegistry;

// This is 71 characters long, and the expected file texts below spell it out in full. Changing the
// prefix or the fill letter means editing those literals too.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// The parse result is unwrapped without a check, so the text must be a valid time.
support::time::Instant at(const char* text) {
  return support::time::parse(text).value();
}

// Meant for files the test knows to exist, since a read error is unwrapped without a check.
std::string read(const fs::path& path) {
  return support::files::read_file(path).value();
}

// Digest, time and policy basis are fixed, so two records built here differ just in the arguments.
// The time has whole seconds, which the file shows without a fraction.
AdmissionRecord admission(std::string id, std::string version,
                          AdmissionDecision decision = AdmissionDecision::Admitted,
                          std::string reason = "") {
  return {std::move(id),     std::move(version),         kDigest,        decision,
          std::move(reason), at("2026-03-01T09:30:00Z"), "local-default"};
}

// The time carries 125 milliseconds, so the saved text must end in ".125Z". Passing no bindings
// gives an empty list, not an absent one.
ActivationRecord activation(std::string id, std::string version,
                            std::vector<std::string> bindings = {}) {
  return {std::move(id),       std::move(version), kDigest,        at("2026-03-01T09:30:00.125Z"),
          std::move(bindings), "default",          "local-default"};
}

// Every load error of the three registries, as the command line shows it.
template <class Registry>
std::string load_error(const fs::path& path) {
  auto loaded = Registry::load(path);
  // A load that succeeds yields a marker no error text equals, so an expected failure that does
  // not happen shows up as a plain mismatch.
  return loaded ? "<loaded>" : loaded.error().message();
}

TEST(AdmissionRegistry, SavesKeysInOrderWithUtcTimesAndNoFinalNewline) {
  Tree t;
  // The reason holds a line break and double quotes, so the file must escape both.
  AdmissionRecord denied = admission("a.b.c", "1.0", AdmissionDecision::Denied, "line\n\"two\"");
  // One microsecond needs six fraction digits. Together with the whole second of the other record
  // this shows that the fraction is written as long as the time needs.
  denied.decided_at = at("2026-03-01T09:30:00.000001Z");
  // The ids are deliberately out of alphabetical order: the file must keep the order of the
  // records and not sort them.
  const AdmissionRegistry registry({admission("ob.ai.module.x", "2"), denied});
  ASSERT_TRUE(registry.save(t.root / "admission.json").has_value());
  // The raw string ends right at the closing brace, so a final newline in the file would fail the
  // comparison. Inside it, \n is a backslash and a letter, which is the escaped form expected in
  // the JSON.
  EXPECT_EQ(read(t.root / "admission.json"), R"({
  "records": [
    {
      "package_id": "ob.ai.module.x",
      "version": "2",
      "package_digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "decision": "admitted",
      "reason": "",
      "decided_at": "2026-03-01T09:30:00Z",
      "policy_basis": "local-default"
    },
    {
      "package_id": "a.b.c",
      "version": "1.0",
      "package_digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "decision": "denied",
      "reason": "line\n\"two\"",
      "decided_at": "2026-03-01T09:30:00.000001Z",
      "policy_basis": "local-default"
    }
  ]
})");
  // Reading back must undo the escapes and keep the microsecond, or the records would no longer
  // compare equal.
  auto loaded = AdmissionRegistry::load(t.root / "admission.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->records(), registry.records());
}

TEST(ActivationRegistry, SavesKeysInOrderWithUtcTimesAndNoFinalNewline) {
  Tree t;
  // One record has bindings and one has none, because the two lists are laid out differently: a
  // filled list takes one line per item, an empty one stays as [] on the line of its key.
  const ActivationRegistry registry(
      {activation("a.b.c", "1.0", {"ledger.read", "ledger.write"}), activation("a.b.d", "1.0")});
  ASSERT_TRUE(registry.save(t.root / "authorization.json").has_value());
  EXPECT_EQ(read(t.root / "authorization.json"), R"({
  "records": [
    {
      "package_id": "a.b.c",
      "version": "1.0",
      "package_digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "activated_at": "2026-03-01T09:30:00.125Z",
      "capability_bindings": [
        "ledger.read",
        "ledger.write"
      ],
      "resource_profile": "default",
      "activation_basis": "local-default"
    },
    {
      "package_id": "a.b.d",
      "version": "1.0",
      "package_digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "activated_at": "2026-03-01T09:30:00.125Z",
      "capability_bindings": [],
      "resource_profile": "default",
      "activation_basis": "local-default"
    }
  ]
})");
}

TEST(AcquisitionRegistry, SavesNullDigestsAndTheTimeAsWritten) {
  Tree t;
  // The fetch time is plain text here, unlike the times of the other two registries. An offset of
  // +02:00 is not turned into UTC, and "whenever" is accepted. An absent digest is written as null
  // and its key is kept.
  const AcquisitionRegistry registry({
      {"a.b.c", "1.0", "/srv/a.zvpkg", std::nullopt, "2026-03-01T11:30:00+02:00"},
      {"a.b.d", "1.0", "registry.example/a:1", kDigest, "whenever"},
  });
  ASSERT_TRUE(registry.save(t.root / "acquisition.json").has_value());
  EXPECT_EQ(read(t.root / "acquisition.json"), R"({
  "records": [
    {
      "package_id": "a.b.c",
      "version": "1.0",
      "acquire_ref": "/srv/a.zvpkg",
      "digest": null,
      "fetched_at": "2026-03-01T11:30:00+02:00"
    },
    {
      "package_id": "a.b.d",
      "version": "1.0",
      "acquire_ref": "registry.example/a:1",
      "digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "fetched_at": "whenever"
    }
  ]
})");
}

TEST(Registries, MissingFilesAreEmptyAndSaveCreatesTheDirectories) {
  Tree t;
  // The directory is missing as well as the file, and that still counts as an empty registry.
  ASSERT_TRUE(AcquisitionRegistry::load(t.root / "none/acquisition.json")->records().empty());
  ASSERT_TRUE(AdmissionRegistry::load(t.root / "none/admission.json")->records().empty());
  // Here the legacy activation.json is missing too; if it were there, its records would be loaded.
  ASSERT_TRUE(ActivationRegistry::load(t.root / "none/authorization.json")->records().empty());

  // The key is written even for an empty list. The acquisition registry refuses a document without
  // it, so leaving it out would make its own empty file unreadable.
  const std::string empty = "{\n  \"records\": []\n}";
  // The three saves have two, one and three directory levels to create, so making just the direct
  // parent would not be enough.
  ASSERT_TRUE(AcquisitionRegistry().save(t.root / "a/b/acquisition.json").has_value());
  ASSERT_TRUE(AdmissionRegistry().save(t.root / "c/admission.json").has_value());
  ASSERT_TRUE(ActivationRegistry().save(t.root / "d/e/f/authorization.json").has_value());
  EXPECT_EQ(read(t.root / "a/b/acquisition.json"), empty);
  EXPECT_EQ(read(t.root / "c/admission.json"), empty);
  EXPECT_EQ(read(t.root / "d/e/f/authorization.json"), empty);
}

TEST(Registries, OnlyAMissingFileIsEmpty) {
  Tree t;
  // A directory stands where the file should be, so the name exists but cannot be read as a file.
  t.dir("dir/admission.json");
  // A regular file that the load below uses as a parent directory.
  t.file("plain", "x");
  // The link has its own name as target, so following it never ends.
  t.link("loop/authorization.json", "authorization.json");
  // The byte 0xff cannot occur in UTF-8. The text is otherwise well-formed JSON, and the failure
  // is reported as a read error, not as a JSON error.
  t.file("bad/acquisition.json", "{\"records\": [\"\xff\"]}");
  // These failures must stay apart from a missing file. If an unreadable registry passed for an
  // empty one, a later save could replace its records with nothing.
  EXPECT_EQ(load_error<AdmissionRegistry>(t.root / "dir/admission.json"),
            "io error: Is a directory");
  EXPECT_EQ(load_error<AcquisitionRegistry>(t.root / "plain/acquisition.json"),
            "io error: Not a directory");
  EXPECT_EQ(load_error<ActivationRegistry>(t.root / "loop/authorization.json"),
            "io error: Too many levels of symbolic links");
  EXPECT_EQ(load_error<AcquisitionRegistry>(t.root / "bad/acquisition.json"),
            "io error: stream did not contain valid UTF-8");
}

TEST(Registries, ReadErrors) {
  struct Case {
    const char* name;
    // Chooses the registry that loads the text, as well as the name the text is stored under.
    const char* file;
    const char* text;
    const char* message;
  };
  const std::string digest = kDigest;
  // Columns count from 1 and point at the character where the error is noticed. In the second case
  // the repeated key fills columns 17 to 25, and the error names 25, its closing quote. The longer
  // alias "certifications" ends at column 32, and the error still names `records`, as both
  // spellings are one field. The year case is within range as written, but 23:30 at -01:00 is
  // 00:30 UTC on the first day of the year 10000, so the range applies after conversion.
  const Case cases[] = {
      {"acquisition without records", "acquisition.json", "{}",
       "json error: missing field `records` at line 1 column 2"},
      {"records twice", "admission.json", R"({"records": [], "records": []})",
       "json error: duplicate field `records` at line 1 column 25"},
      {"records and certifications", "admission.json", R"({"records": [], "certifications": []})",
       "json error: duplicate field `records` at line 1 column 32"},
      {"records and authorizations", "authorization.json",
       R"({"authorizations": [], "records": []})",
       "json error: duplicate field `records` at line 1 column 32"},
      {"decision in capitals", "admission.json",
       R"({"records": [["a.b.c", "1", "d", "Admitted", "", "2026-01-01T00:00:00Z", "p"]]})",
       "json error: unknown variant `Admitted`, expected one of `admitted`, `denied`, `revoked` "
       "at line 1 column 43"},
      {"key twice in a record", "acquisition.json",
       R"({"records": [{"package_id": "a", "package_id": "b"}]})",
       "json error: duplicate field `package_id` at line 1 column 45"},
      {"record without its time", "authorization.json",
       R"({"records": [{"package_id": "a", "version": "1", "package_digest": "d",
                        "capability_bindings": [], "resource_profile": "default",
                        "activation_basis": "b"}]})",
       "json error: missing field `activated_at` at line 3 column 48"},
      {"time that is not one", "admission.json",
       R"({"records": [["a", "1", "d", "denied", "", "2026-13-01T00:00:00Z", "p"]]})",
       "json error: date-time field out of range: 2026-13-01T00:00:00Z at line 1 column 65"},
      {"time past the year 9999", "authorization.json",
       R"({"records": [["a", "1", "d", "9999-12-31T23:30:00-01:00", [], "r", "b"]]})",
       "json error: date-time outside the years 0000 to 9999 in UTC: 9999-12-31T23:30:00-01:00 "
       "at line 1 column 56"},
      {"record of the wrong shape", "acquisition.json", R"({"records": [7]})",
       "json error: invalid type: integer `7`, expected struct AcquisitionRecord at line 1 "
       "column 14"},
      {"document of the wrong shape", "admission.json", R"("records")",
       "json error: invalid type: string \"records\", expected struct AdmissionRegistry at "
       "line 1 column 9"},
      {"text after the document", "authorization.json", "{} {}",
       "json error: trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    // A fresh tree for each case keeps the files of earlier cases out of the way.
    Tree t;
    t.file(c.file, c.text);
    const fs::path path = t.root / c.file;
    // Stays empty if a case names a file none of the branches know, and the comparison below then
    // fails instead of skipping the case.
    std::string message;
    if (std::string_view(c.file) == "acquisition.json")
      message = load_error<AcquisitionRegistry>(path);
    if (std::string_view(c.file) == "admission.json") message = load_error<AdmissionRegistry>(path);
    if (std::string_view(c.file) == "authorization.json") {
      message = load_error<ActivationRegistry>(path);
    }
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(Registries, AliasesPositionalFormsAndUnknownKeysAreReadAndNotWrittenBack) {
  Tree t;
  // The first record is an object with an unknown key, a decision given as a one-key object with
  // null, and a time with an offset. The second is an array whose values stand in the order in
  // which save writes the keys.
  t.file("admission.json", R"({"note": {"kept": false}, "certifications": [
    {"package_id": "a.b.c", "version": "1", "package_digest": "d", "decision": {"revoked": null},
     "reason": "r", "decided_at": "2026-03-01T11:30:00.5+02:00", "policy_basis": "p",
     "extra": [1, 2]},
    ["a.b.d", "2", "d", "admitted", "", "2026-03-01T09:30:00Z", "p"]
  ]})");
  // The document itself is positional here: the outer array stands for the registry, and its one
  // element is the list of records.
  t.file("authorization.json", R"([[
    ["a.b.c", "1", "d", "2026-03-01T00:00:00-09:30", ["c1"], "default", "b"]
  ]])");
  // The first record leaves the digest out and the second gives null; both must load as no digest.
  t.file("acquisition.json", R"({"records": [
    {"package_id": "a.b.c", "version": "1", "acquire_ref": "x", "fetched_at": "t"},
    ["a.b.d", "1", "y", null, "u"]
  ]})");

  auto admissions = AdmissionRegistry::load(t.root / "admission.json");
  ASSERT_TRUE(admissions.has_value()) << admissions.error().message();
  ASSERT_EQ(admissions->records().size(), 2u);
  EXPECT_EQ(admissions->records()[0].decision, AdmissionDecision::Revoked);
  // Saving over the file just read rewrites it in the one standard form: the key becomes
  // "records", "note" and "extra" are gone, and 11:30:00.5 at +02:00 becomes 09:30:00.500Z, with
  // half a second filled up to three digits.
  ASSERT_TRUE(admissions->save(t.root / "admission.json").has_value());
  EXPECT_EQ(read(t.root / "admission.json"), R"({
  "records": [
    {
      "package_id": "a.b.c",
      "version": "1",
      "package_digest": "d",
      "decision": "revoked",
      "reason": "r",
      "decided_at": "2026-03-01T09:30:00.500Z",
      "policy_basis": "p"
    },
    {
      "package_id": "a.b.d",
      "version": "2",
      "package_digest": "d",
      "decision": "admitted",
      "reason": "",
      "decided_at": "2026-03-01T09:30:00Z",
      "policy_basis": "p"
    }
  ]
})");

  auto activations = ActivationRegistry::load(t.root / "authorization.json");
  ASSERT_TRUE(activations.has_value()) << activations.error().message();
  ASSERT_EQ(activations->records().size(), 1u);
  // Midnight at -09:30 is 09:30 UTC. Times compare as instants, so the offset in the file does not
  // matter.
  EXPECT_EQ(activations->records()[0].activated_at, at("2026-03-01T09:30:00Z"));
  EXPECT_EQ(activations->records()[0].capability_bindings, std::vector<std::string>{"c1"});

  auto acquisitions = AcquisitionRegistry::load(t.root / "acquisition.json");
  ASSERT_TRUE(acquisitions.has_value()) << acquisitions.error().message();
  // Fetch times such as "t" come back unchanged, since they are not parsed.
  EXPECT_EQ(acquisitions->records(),
            (std::vector<AcquisitionRecord>{{"a.b.c", "1", "x", std::nullopt, "t"},
                                            {"a.b.d", "1", "y", std::nullopt, "u"}}));

  // An empty object is an empty registry where the list may be absent.
  t.file("empty/admission.json", "{}");
  // The blanks around the document and the unknown key must not matter either. The acquisition
  // registry is left out, as a missing list is an error there.
  t.file("empty/authorization.json", " {\"other\": 1}\n");
  EXPECT_TRUE(AdmissionRegistry::load(t.root / "empty/admission.json")->records().empty());
  EXPECT_TRUE(ActivationRegistry::load(t.root / "empty/authorization.json")->records().empty());
}

TEST(ActivationRegistry, LegacyFileIsReadOnlyInPlaceOfAMissingAuthorizationFile) {
  Tree t;
  const std::string legacy =
      R"({"authorizations": [["a.b.c", "1", "d", "2026-03-01T09:30:00Z", [], "default", "b"]]})";
  // The legacy file lies beside the requested one, in the same directory, under the older key
  // "authorizations".
  t.file("activation.json", legacy);

  auto loaded = ActivationRegistry::load(t.root / "authorization.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->records().size(), 1u);
  EXPECT_EQ(loaded->records()[0].package_id, "a.b.c");
  // The save goes to the new name and must leave the legacy file byte for byte as it was.
  ASSERT_TRUE(loaded->save(t.root / "authorization.json").has_value());
  EXPECT_EQ(read(t.root / "activation.json"), legacy);

  // Once authorization.json exists, the legacy file is not consulted.
  t.file("authorization.json", "{}");
  // The legacy file still holds a record, so an empty result shows that it was not read.
  EXPECT_TRUE(ActivationRegistry::load(t.root / "authorization.json")->records().empty());

  // Only the exact name falls back, and only a missing legacy file is empty.
  EXPECT_TRUE(ActivationRegistry::load(t.root / "Authorization.json")->records().empty());
  // The legacy file is in this directory too, yet another missing name gives an empty registry.
  EXPECT_TRUE(ActivationRegistry::load(t.root / "grants.json")->records().empty());
  // The requested file is missing, so the legacy one is read, and its parse error must come
  // through instead of being taken for an empty registry.
  t.file("broken/activation.json", "[");
  EXPECT_EQ(load_error<ActivationRegistry>(t.root / "broken/authorization.json"),
            "json error: EOF while parsing a list at line 1 column 1");
  // The same holds for a legacy name that exists but cannot be read.
  t.dir("dir/activation.json");
  EXPECT_EQ(load_error<ActivationRegistry>(t.root / "dir/authorization.json"),
            "io error: Is a directory");
}

TEST(Registries, FirstRecordOfAPairIsFoundReplacedAndRemoved) {
  // The constructor accepts duplicates: the pair a.b.c and 1 stands at positions 0 and 2, told
  // apart by the reason.
  AdmissionRegistry admissions({admission("a.b.c", "1", AdmissionDecision::Denied, "first"),
                                admission("a.b.c", "2"),
                                admission("a.b.c", "1", AdmissionDecision::Admitted, "second"),
                                admission("x.y.z", "1", AdmissionDecision::Denied)});
  EXPECT_EQ(admissions.find("a.b.c", "1")->reason, "first");
  // Both give a pointer, and it must be the same one, so require hands out the stored record and
  // not a copy.
  EXPECT_EQ(admissions.require("a.b.c", "1").value(), admissions.find("a.b.c", "1"));
  // Ids and versions are compared exactly; find says none, require says which.
  EXPECT_EQ(admissions.find("A.b.c", "1"), nullptr);
  // Versions are plain text here: "1.0" does not match "1".
  EXPECT_EQ(admissions.find("a.b.c", "1.0"), nullptr);
  EXPECT_EQ(admissions.require("A.b.c", "1").error().message(),
            "admission record not found: A.b.c v1");
  EXPECT_EQ(admissions.require("a.b.c", "1.0").error().message(),
            "admission record not found: a.b.c v1.0");

  std::vector<std::string> denied;
  // Matches come in record order. The last record has no reason, hence the bare colon at the end
  // of its expected text.
  for (const AdmissionRecord* record : admissions.list_by_decision(AdmissionDecision::Denied)) {
    denied.push_back(record->package_id + "@" + record->version + ":" + record->reason);
  }
  EXPECT_EQ(denied, (std::vector<std::string>{"a.b.c@1:first", "x.y.z@1:"}));

  // An upsert of a known pair overwrites its first record in place, so position 0 changes and the
  // duplicate at position 2 stays. An unknown pair is appended, here at position 4 after the four
  // existing records.
  admissions.upsert(admission("a.b.c", "1", AdmissionDecision::Revoked, "replaced"));
  admissions.upsert(admission("n.e.w", "1"));
  EXPECT_EQ(admissions.records()[0].reason, "replaced");
  EXPECT_EQ(admissions.records()[2].reason, "second");
  EXPECT_EQ(admissions.records()[4].package_id, "n.e.w");

  // The removed record is handed back, and the later ones move up by one, so version 2 is now at
  // position 0.
  EXPECT_EQ(admissions.remove("a.b.c", "1")->reason, "replaced");
  EXPECT_EQ(admissions.records()[0].version, "2");
  // The second record of the pair is the first now.
  EXPECT_EQ(admissions.find("a.b.c", "1")->reason, "second");
  // This record moved from position 4 to 3, so a lookup that kept old positions would miss it.
  EXPECT_EQ(admissions.find("n.e.w", "1")->package_id, "n.e.w");
  EXPECT_EQ(admissions.remove("a.b.c", "1")->reason, "second");
  // Both records of the pair are gone by now, and removing an unknown pair gives an empty result,
  // not an error.
  EXPECT_FALSE(admissions.remove("a.b.c", "1").has_value());
  // Four at the start, one appended and two removed leave three.
  EXPECT_EQ(admissions.records().size(), 3u);

  // Again a duplicate pair; the number of bindings, one or none, tells which record was found.
  ActivationRegistry activations({activation("a.b.c", "1", {"one"}), activation("a.b.c", "1")});
  EXPECT_EQ(activations.find("a.b.c", "1")->capability_bindings.size(), 1u);
  EXPECT_EQ(activations.require("a.b.c", "1").value(), &activations.records()[0]);
  EXPECT_EQ(activations.find("a.b.c", "2"), nullptr);
  EXPECT_EQ(activations.require("a.b.c", "2").error().message(),
            "activation record not found: a.b.c v2");
  // The whole record is replaced and its bindings are not merged, so the count is 2 and not 3.
  activations.upsert(activation("a.b.c", "1", {"x", "y"}));
  EXPECT_EQ(activations.records()[0].capability_bindings.size(), 2u);
  EXPECT_EQ(activations.records()[1].capability_bindings.size(), 0u);
  // One of the two duplicates must survive, as a removal takes a single record.
  EXPECT_TRUE(activations.remove("a.b.c", "1").has_value());
  EXPECT_EQ(activations.records().size(), 1u);
}

TEST(AcquisitionRegistry, UpsertStampsTheTimeWithANumericOffset) {
  // The old time "t" is not a valid time, so the checks below cannot pass on a value left over
  // from before.
  AcquisitionRegistry registry({{"a.b.c", "1", "old", kDigest, "t"}, {"a.b.d", "1", "o", {}, "t"}});
  // No time is passed in; the registry sets it itself. Passing no digest must clear the old one,
  // not keep it.
  registry.upsert("a.b.c", "1", "/new.zvpkg", std::nullopt);
  registry.upsert("a.b.e", "1", "oci/ref", kDigest);
  ASSERT_EQ(registry.records().size(), 3u);
  const AcquisitionRecord* replaced = registry.find("a.b.c", "1");
  ASSERT_NE(replaced, &registry.records()[1]);
  // The known pair keeps its position, while the new one is appended at position 2.
  ASSERT_EQ(replaced, &registry.records()[0]);
  EXPECT_EQ(replaced->acquire_ref, "/new.zvpkg");
  EXPECT_FALSE(replaced->digest.has_value());
  // UTC is written as +00:00 here, while the admission and authorization files end their times in
  // Z.
  EXPECT_TRUE(replaced->fetched_at.ends_with("+00:00")) << replaced->fetched_at;
  EXPECT_TRUE(support::time::parse(replaced->fetched_at).has_value());
  EXPECT_EQ(registry.records()[2].acquire_ref, "oci/ref");
  EXPECT_EQ(registry.find("a.b.c", "2"), nullptr);
}

// Many identities: the index grows and still finds the first of each pair after removals.
TEST(Registries, IndexFollowsGrowthAndRemoval) {
  AdmissionRegistry registry;
  for (int i = 0; i < 3000; ++i) {
    // Each of the 1000 ids gets the versions 0, 1 and 2, so no pair repeats and every upsert
    // appends. For example, i = 1234 gives p.234 with version 1.
    registry.upsert(admission("p." + std::to_string(i % 1000), std::to_string(i / 1000)));
  }
  // Takes out version 1 of the ids 0, 3, 6 and so on up to 999. That is 334 records from the
  // middle of the list, so the positions of later records shift again and again.
  for (int i = 0; i < 1000; i += 3) registry.remove("p." + std::to_string(i), "1");
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "p." + std::to_string(i % 1000);
    const std::string version = std::to_string(i / 1000);
    auto found = registry.find(id, version);
    // Repeats the rule of the removal loop: i = 1003 is p.3 with version 1 and must be gone, while
    // i = 1004 is p.4 and must still be found.
    const bool removed = version == "1" && (i % 1000) % 3 == 0;
    ASSERT_EQ(found != nullptr, !removed) << id << " " << version;
    if (found) {
      // A lookup with a stale position could return a neighbour instead of nothing, which the null
      // check alone would not notice.
      EXPECT_EQ(found->package_id, id);
    }
  }
}

}  // namespace
