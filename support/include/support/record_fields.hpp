// What the typed-record readers (JSON and TOML) share about a record's field table.
#pragma once

#include <cstdint>

namespace support::read {

// How a record field may be left out.
enum class Presence : std::uint8_t {
  Required,  // must be given
  Optional,  // may be absent from an object or table; a positional array must still hold it
  Default,   // may be absent and left off the end of a positional array; it keeps the value it
             // has in a default-constructed record
};

// The record and member types of a pointer to member, for field<&Record::member>(...).
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

}  // namespace support::read
