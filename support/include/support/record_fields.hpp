// A record's field table: declared once, it drives the JSON and TOML readers and the JSON writer.
//
//   struct Descriptor {
//     std::string digest;
//     std::uint64_t size = 0;
//     std::optional<std::string> note;
//   };
//   constexpr support::record::Table kDescriptor{
//       "Descriptor",  // the type name of the texts "struct Descriptor"
//       field<&Descriptor::digest>("digest"),
//       field<&Descriptor::size>("size").also_read_as("length"),
//       field<&Descriptor::note>("note", Presence::Default).null_if_absent(),
//   };
//
//   bool read_json(json::Reader& r, Descriptor& out) {
//     return json::read_record(r, out, kDescriptor);
//   }
//   json::Value to_json(const Descriptor& in) { return json::write_record(in, kDescriptor); }
//
// The same table serves read_toml through toml::read_record. Writing puts the keys in table
// order; only declared fields are written, so keys that reading skipped are gone. Reading rules:
// see json_read.hpp and toml_read.hpp; writing: json_write.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace support::record {

// How a record field may be left out on reading.
enum class Presence : std::uint8_t {
  Required,  // must be given
  Optional,  // may be absent from an object or table; a positional array must still hold it
  Default,   // may be absent and left off the end of a positional array; it keeps the value it
             // has in a default-constructed record
};

// How the writer treats a field that holds nothing (an absent optional, an empty list or text).
enum class WhenEmpty : std::uint8_t {
  Write,  // written as it is: [], "", or null for an absent optional
  Omit,   // left out
};

// What keyed readers do with a key that no field declares.
enum class UndeclaredKeys : std::uint8_t {
  Skip,    // skipped with its value (which a JSON reader still checks for well-formedness)
  Reject,  // "unknown field `x`, expected one of `a`, `b`"
};

// What positional readers do with elements beyond the last field.
enum class ExtraElements : std::uint8_t {
  Reject,  // an invalid-length error
  Ignore,  // not looked at
};

// The record and member types of a pointer to member.
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// One field as every reader and the writer see it.
struct Column {
  std::string_view key;
  std::string_view alias;  // a second key under which readers accept the field; empty: none
  Presence presence = Presence::Required;
  WhenEmpty empty = WhenEmpty::Write;
};

// A column that also knows its member; made by field<&Record::member>(...).
template <auto Member>
struct Field : Column {
  using Record = typename MemberOf<decltype(Member)>::Record;
  using Type = typename MemberOf<decltype(Member)>::Type;

  // Readers also accept the field under `name`; giving it under both names is a duplicate of
  // `key`. The writer always uses `key`.
  constexpr Field also_read_as(std::string_view name) const {
    Field out = *this;
    out.alias = name;
    return out;
  }
  // An absent optional is written as null instead of being left out.
  constexpr Field null_if_absent() const requires kIsOptional<Type> {
    Field out = *this;
    out.empty = WhenEmpty::Write;
    return out;
  }
  // An empty list, map or text is left out.
  constexpr Field omit_if_empty() const requires requires(const Type& value) { value.empty(); }
  {
    Field out = *this;
    out.empty = WhenEmpty::Omit;
    return out;
  }
};

// An absent optional is left out by default; every other value is written.
template <auto Member>
constexpr Field<Member> field(std::string_view key, Presence presence = Presence::Required) {
  Field<Member> out;
  out.key = key;
  out.presence = presence;
  out.empty = kIsOptional<typename Field<Member>::Type> ? WhenEmpty::Omit : WhenEmpty::Write;
  return out;
}

// What a record settles about itself besides its fields.
struct Rules {
  constexpr Rules(std::string_view record, UndeclaredKeys undeclared_keys = UndeclaredKeys::Skip,
                  ExtraElements extra_elements = ExtraElements::Reject)
      : name(record), undeclared(undeclared_keys), extra(extra_elements) {}

  std::string_view name;  // the type name of the expectation texts "struct <name>"
  UndeclaredKeys undeclared;
  ExtraElements extra;
};

namespace detail {
// Not constexpr: reached only when a table gives a key twice, which stops compilation.
inline void key_given_twice() {}
}  // namespace detail

// A record's field table (at most 64 fields). Its type lists the members, in table order, so
// that each format can make the code that reads or writes them; the type is deduced:
//   constexpr Table kPlace{"Place", field<&Place::name>("name"), field<&Place::note>("note")};
template <auto... Members>
struct Table {
  using Record = std::common_type_t<typename MemberOf<decltype(Members)>::Record...>;
  static_assert(sizeof...(Members) > 0 && sizeof...(Members) <= 64);
  static_assert((std::is_same_v<Record, typename MemberOf<decltype(Members)>::Record> && ...),
                "every field of a table belongs to one record");

  constexpr Table(Rules record_rules, Field<Members>... fields)
      : rules(record_rules), columns{static_cast<const Column&>(fields)...} {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (names_clash(columns[i], columns[j])) detail::key_given_twice();
      }
    }
  }
  constexpr Table(std::string_view name, Field<Members>... fields)
      : Table(Rules(name), fields...) {}

  Rules rules;
  std::array<Column, sizeof...(Members)> columns;

 private:
  static constexpr bool names_clash(const Column& a, const Column& b) {
    return a.key == b.key || a.key == b.alias ||
           (!a.alias.empty() && (a.alias == b.key || a.alias == b.alias));
  }
};

// Which fields of one record a keyed reader has met; the logic that no format changes.
class Keyed {
 public:
  explicit Keyed(std::span<const Column> columns) : columns_(columns) {}

  // The field that `key` names (by its key or its alias), or size() when none does.
  std::size_t find(std::string_view key) const;
  // Marks field `index` as given; false when it was given before, under either name.
  bool mark(std::size_t index);
  // The first required field not given, or size().
  std::size_t first_missing() const;

  std::size_t size() const { return columns_.size(); }
  const Column& operator[](std::size_t index) const { return columns_[index]; }
  std::span<const Column> columns() const { return columns_; }

 private:
  std::span<const Column> columns_;
  std::uint64_t seen_ = 0;  // bit i: field i was given
};

// Whether a positional form may end before field `index`: every field from there on has a
// default.
bool may_end_at(std::span<const Column> columns, std::size_t index);

// The declared keys, for "expected one of" texts.
std::vector<std::string_view> keys(std::span<const Column> columns);

}  // namespace support::record
