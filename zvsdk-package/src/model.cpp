/*
 * Turns package manifests, native binary lists and skill asset lists into JSON text and back. One
 * constexpr table for each record type ties JSON keys to struct members, and the same table goes
 * to both the read_json and the to_json overload, which keeps the two directions in step. Text
 * comes in through the read functions at the end, which leave parsing to json::read_document and
 * pass its error on. Text goes out through a value tree that is then pretty-printed, except for
 * skill assets: their writer spells keys and layout by hand and has to be changed together with
 * its tables.
 */
#include "zvsdk-package/model.hpp"

#include <array>
#include <string>

#include "support/utf8.hpp"

namespace zvsdk_package::model {

namespace json = support::json;
using json::Value;
using support::record::field;
using support::record::Presence;
using support::record::Table;

namespace {

// Position matters: to_string indexes this array with the enumerator's numeric value, so 0 gives
// "semantic-module" and 1 gives "agent". A new kind needs its name at the matching position and a
// larger array size.
constexpr std::array<std::string_view, 2> kKindNames = {"semantic-module", "agent"};

constexpr Table kPackageSection{
    "PackageSection",
    field<&PackageSection::id>("id"),
    field<&PackageSection::version>("version"),
    field<&PackageSection::kind>("kind"),
};

constexpr Table kCapabilityScope{
    "CapabilityScope",
    field<&CapabilityScope::capabilities>("capabilities"),
};

constexpr Table kRealizationRequirements{
    "RealizationRequirements",
    field<&RealizationRequirements::model_interfaces>("model_interfaces", Presence::Default),
    field<&RealizationRequirements::model_classes>("model_classes", Presence::Default),
    field<&RealizationRequirements::backend_families>("backend_families", Presence::Default),
};

// overlay_of is the one field in these tables that carries omit_if_empty(), so its treatment
// differs from that of its neighbours, which have Presence::Default alone.
constexpr Table kGovernanceMetadata{
    "GovernanceMetadata",
    field<&GovernanceMetadata::package_role>("package_role", Presence::Default),
    field<&GovernanceMetadata::identity_scope>("identity_scope", Presence::Default),
    field<&GovernanceMetadata::source_owner_repo>("source_owner_repo", Presence::Default),
    field<&GovernanceMetadata::tenant_id>("tenant_id", Presence::Default),
    field<&GovernanceMetadata::workspace_scope>("workspace_scope", Presence::Default),
    field<&GovernanceMetadata::repo_scope>("repo_scope", Presence::Default),
    field<&GovernanceMetadata::overlay_of>("overlay_of", Presence::Default).omit_if_empty(),
};

constexpr Table kRefDescriptor{
    "RefDescriptor",
    field<&RefDescriptor::media_type>("media_type"),
    field<&RefDescriptor::digest>("digest"),
    field<&RefDescriptor::size>("size"),
    field<&RefDescriptor::path>("path"),
};

constexpr Table kPackageRefs{
    "PackageRefs",
    field<&PackageRefs::payload>("payload"),
    field<&PackageRefs::ontology>("ontology", Presence::Default),
    field<&PackageRefs::sbom>("sbom", Presence::Default),
    field<&PackageRefs::provenance>("provenance", Presence::Default),
    field<&PackageRefs::nix>("nix", Presence::Default),
    field<&PackageRefs::native_binaries>("native_binaries", Presence::Default),
    field<&PackageRefs::skill_assets>("skill_assets", Presence::Default),
};

constexpr Table kSignatureDescriptor{
    "SignatureDescriptor",
    field<&SignatureDescriptor::kind>("kind"),
    field<&SignatureDescriptor::key_id>("key_id"),
    field<&SignatureDescriptor::digest>("digest"),
    field<&SignatureDescriptor::path>("path"),
};

constexpr Table kAttestationDescriptor{
    "AttestationDescriptor",
    field<&AttestationDescriptor::kind>("kind"),
    field<&AttestationDescriptor::issuer>("issuer"),
    field<&AttestationDescriptor::digest>("digest"),
    field<&AttestationDescriptor::path>("path"),
};

// The root record of a manifest. schema_version is a field like the others: no code in this file
// compares it with a supported value, so read_manifest hands it on as found.
constexpr Table kZvPackageManifest{
    "ZvPackageManifest",
    field<&ZvPackageManifest::schema_version>("schema_version"),
    field<&ZvPackageManifest::package>("package"),
    field<&ZvPackageManifest::capability_scope>("capability_scope"),
    field<&ZvPackageManifest::realization_requirements>("realization_requirements",
                                                        Presence::Default),
    field<&ZvPackageManifest::governance>("governance", Presence::Default),
    field<&ZvPackageManifest::refs>("refs"),
    field<&ZvPackageManifest::signatures>("signatures"),
    field<&ZvPackageManifest::attestations>("attestations"),
};

constexpr Table kNativeBinaryRef{
    "NativeBinaryRef",
    field<&NativeBinaryRef::name>("name"),
    field<&NativeBinaryRef::digest>("digest"),
    field<&NativeBinaryRef::size>("size"),
    field<&NativeBinaryRef::arch>("arch"),
    field<&NativeBinaryRef::os>("os"),
    field<&NativeBinaryRef::blob_path>("blob_path"),
};

// write_skill_assets repeats these four keys, in this order, as literals. A field added or renamed
// here reaches read_json and to_json by itself, but not that writer.
constexpr Table kSkillAssetEntry{
    "SkillAssetEntry",
    field<&SkillAssetEntry::path>("path"),
    field<&SkillAssetEntry::digest>("digest"),
    field<&SkillAssetEntry::size>("size"),
    field<&SkillAssetEntry::blob_path>("blob_path"),
};

constexpr Table kSkillAssetRef{
    "SkillAssetRef",
    field<&SkillAssetRef::skill_id>("skill_id"),
    field<&SkillAssetRef::entries>("entries"),
};

}  // namespace

// The parameter has no name because its type alone selects the overload; its value is not looked
// at. The span refers to a constexpr array at namespace scope, so it stays valid for the whole
// run.
std::span<const std::string_view> enum_names(PackageKind) {
  return kKindNames;
}

std::string_view to_string(PackageKind kind) {
  // The cast value is used as an index without a range check, so kind must hold a declared
  // enumerator, not a number cast into the type.
  return kKindNames[static_cast<std::size_t>(kind)];
}

// Reading and writing, one line a record.

bool read_json(json::Reader& r, PackageSection& out) {
  // The overloads differ by the type of out alone, and each pairs that type with its table. A new
  // record type therefore needs three things: a table, a read_json and a to_json.
  return json::read_record(r, out, kPackageSection);
}
bool read_json(json::Reader& r, CapabilityScope& out) {
  return json::read_record(r, out, kCapabilityScope);
}
bool read_json(json::Reader& r, RealizationRequirements& out) {
  return json::read_record(r, out, kRealizationRequirements);
}
bool read_json(json::Reader& r, GovernanceMetadata& out) {
  return json::read_record(r, out, kGovernanceMetadata);
}
bool read_json(json::Reader& r, RefDescriptor& out) {
  return json::read_record(r, out, kRefDescriptor);
}
bool read_json(json::Reader& r, PackageRefs& out) {
  return json::read_record(r, out, kPackageRefs);
}
bool read_json(json::Reader& r, SignatureDescriptor& out) {
  return json::read_record(r, out, kSignatureDescriptor);
}
bool read_json(json::Reader& r, AttestationDescriptor& out) {
  return json::read_record(r, out, kAttestationDescriptor);
}
bool read_json(json::Reader& r, ZvPackageManifest& out) {
  return json::read_record(r, out, kZvPackageManifest);
}
bool read_json(json::Reader& r, NativeBinaryRef& out) {
  return json::read_record(r, out, kNativeBinaryRef);
}
bool read_json(json::Reader& r, SkillAssetEntry& out) {
  return json::read_record(r, out, kSkillAssetEntry);
}
bool read_json(json::Reader& r, SkillAssetRef& out) {
  return json::read_record(r, out, kSkillAssetRef);
}

Value to_json(const PackageSection& in) {
  // These mirror the readers above. Passing the same table constant is what makes a written record
  // readable again, so the two overloads of a type must not be given different tables.
  return json::write_record(in, kPackageSection);
}
Value to_json(const CapabilityScope& in) {
  return json::write_record(in, kCapabilityScope);
}
Value to_json(const RealizationRequirements& in) {
  return json::write_record(in, kRealizationRequirements);
}
Value to_json(const GovernanceMetadata& in) {
  return json::write_record(in, kGovernanceMetadata);
}
Value to_json(const RefDescriptor& in) {
  return json::write_record(in, kRefDescriptor);
}
Value to_json(const PackageRefs& in) {
  return json::write_record(in, kPackageRefs);
}
Value to_json(const SignatureDescriptor& in) {
  return json::write_record(in, kSignatureDescriptor);
}
Value to_json(const AttestationDescriptor& in) {
  return json::write_record(in, kAttestationDescriptor);
}
Value to_json(const ZvPackageManifest& in) {
  return json::write_record(in, kZvPackageManifest);
}
Value to_json(const NativeBinaryRef& in) {
  return json::write_record(in, kNativeBinaryRef);
}
Value to_json(const SkillAssetEntry& in) {
  return json::write_record(in, kSkillAssetEntry);
}
Value to_json(const SkillAssetRef& in) {
  return json::write_record(in, kSkillAssetRef);
}

std::string write_manifest(const ZvPackageManifest& manifest) {
  return json::write_pretty(to_json(manifest));
}

std::string write_native_binaries(const std::vector<NativeBinaryRef>& binaries) {
  // The root of this document is a list, not a record, so there is no table for it and the vector
  // is converted as a whole.
  return json::write_pretty(json::to_value(binaries));
}

namespace {

// A string member's value as the tree writer writes it, bytes that are not UTF-8 included.
void append_text(std::string& out, std::string_view text) {
  // The check picks the route. Valid text is appended to out directly; other bytes are copied into
  // a Value and printed by the tree writer itself, so that its treatment of them need not be
  // imitated here.
  if (support::utf8::valid(text)) {
    json::append_string(out, text);
  } else {
    out += json::write_compact(Value(std::string(text)));
  }
}

}  // namespace

// Written straight to text, in the pretty form, rather than through a tree: a skill list can
// name a hundred thousand files.
std::string write_skill_assets(const std::vector<SkillAssetRef>& skills) {
  // The general path would give an opening bracket, a newline and a closing bracket for an empty
  // list, so the short form is returned before it starts.
  if (skills.empty()) return "[]";
  std::string out = "[\n";
  // Writes the key between quotes without escaping it, which suits the fixed literals passed
  // below. Text that comes from the data goes through append_text instead.
  auto member = [&out](std::string_view indent, std::string_view key) {
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
  };
  for (std::size_t i = 0; i < skills.size(); ++i) {
    // A lone skill "x" without entries comes out as the lines `[`, `  {`, `    "skill_id": "x",`,
    // `    "entries": []`, `  }` and `]`. Nesting adds two blanks a level, and the indents are
    // literals, so a change of depth means changing each of them.
    const SkillAssetRef& skill = skills[i];
    out += "  {\n";
    member("    ", "skill_id");
    append_text(out, skill.skill_id);
    out += ",\n";
    member("    ", "entries");
    if (skill.entries.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (std::size_t j = 0; j < skill.entries.size(); ++j) {
        const SkillAssetEntry& entry = skill.entries[j];
        out += "      {\n";
        member("        ", "path");
        append_text(out, entry.path);
        out += ",\n";
        member("        ", "digest");
        append_text(out, entry.digest);
        out += ",\n";
        member("        ", "size");
        out += std::to_string(entry.size);
        out += ",\n";
        member("        ", "blob_path");
        append_text(out, entry.blob_path);
        // The last member leaves its line open, so this string ends it, closes the brace and adds
        // a comma unless the entry is the last. With two entries, j = 0 gets the comma and j = 1
        // does not.
        out += j + 1 < skill.entries.size() ? "\n      },\n" : "\n      }\n";
      }
      out += "    ]";
    }
    out += i + 1 < skills.size() ? "\n  },\n" : "\n  }\n";
  }
  out += ']';
  return out;
}

std::expected<ZvPackageManifest, json::ReadError> read_manifest(std::string_view bytes) {
  // Parsing is all that happens at this level: digests, sizes and paths are not compared with the
  // blobs they describe.
  return json::read_document<ZvPackageManifest>(bytes);
}

std::expected<std::vector<NativeBinaryRef>, json::ReadError> read_native_binaries(
    std::string_view bytes) {
  return json::read_document<std::vector<NativeBinaryRef>>(bytes);
}

std::expected<std::vector<SkillAssetRef>, json::ReadError> read_skill_assets(
    std::string_view bytes) {
  // Reading does not share the hand-written layout of write_skill_assets, so a key changed on one
  // side alone breaks the round trip.
  return json::read_document<std::vector<SkillAssetRef>>(bytes);
}

}  // namespace zvsdk_package::model
