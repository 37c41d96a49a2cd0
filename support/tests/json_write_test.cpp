/*
 * Pins the exact text that values and records turn into. The first tests build a Value by hand and
 * check layout and escaping. Then two structs are described by field tables, from which
 * write_record makes a Value that is written compactly or indented. The last test holds the
 * function that appends a string straight to a buffer against the tree writer, so that the two
 * cannot drift apart.
 */
#include "support/json_write.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

namespace json = support::json;
using json::Value;
using support::record::field;
using support::record::Table;

// Keys are set in the order b, a, o, n and must come out so, not sorted. Empty containers stay on
// one line, and the long number is 2^64 - 1, which a signed 64-bit integer cannot hold.
TEST(JsonWrite, PrettyLayout) {
  Value v = Value::object();
  v["b"] = "x";
  v["a"] = Value::array();
  v["o"] = Value::object();
  v["n"] = Value::array({1, Value::object({{"k", 18446744073709551615ull}})});
  EXPECT_EQ(support::json::write_pretty(v),
            "{\n  \"b\": \"x\",\n  \"a\": [],\n  \"o\": {},\n  \"n\": [\n    1,\n    {\n"
            "      \"k\": 18446744073709551615\n    }\n  ]\n}");
}

TEST(JsonWrite, Escaping) {
  Value v = std::string("\"\\\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9", 13);
  EXPECT_EQ(support::json::write_pretty(v),
            "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9\"");
}

enum class Tone { Soft, Loud };
constexpr std::array<std::string_view, 2> kToneNames = {"soft", "loud"};
// The argument serves to pick the overload by type. Names go by position, so Tone::Loud, value 1,
// is written as "loud"; the array must keep the enumerators' order.
std::span<const std::string_view> enum_names(Tone) {
  return kToneNames;
}

struct Part {
  std::string name;
  std::uint32_t count = 0;
};

Value to_json(const Part& part) {
  static constexpr Table kFields{
      "Part",
      field<&Part::name>("name"),
      field<&Part::count>("count"),
  };
  return json::write_record(part, kFields);
}

// One field of each kind the writer knows.
struct Whole {
  std::string id;
  std::optional<std::string> digest;
  std::optional<std::string> note;
  Tone tone = Tone::Soft;
  std::vector<Part> parts;
  std::vector<std::string> tags;
  // An empty optional in the map is written as null under its key, unlike an empty optional field
  // such as note, which is left out.
  std::map<std::string, std::optional<Part>> by_name;
  std::optional<Part> main;
  std::int64_t delta = 0;
  bool on = false;
  Value extra;
};

constexpr Table kWhole{
    "Whole",
    field<&Whole::id>("id"),
    field<&Whole::digest>("digest").null_if_absent(),
    field<&Whole::note>("note"),
    field<&Whole::tone>("tone"),
    field<&Whole::parts>("parts"),
    field<&Whole::tags>("tags").omit_if_empty(),
    field<&Whole::by_name>("by_name"),
    field<&Whole::main>("main"),
    field<&Whole::delta>("delta"),
    field<&Whole::on>("on"),
    field<&Whole::extra>("extra"),
};

TEST(JsonWrite, RecordsFollowTheirTable) {
  // Nothing set: an absent optional is null or left out as its field says, an empty list is
  // written or left out.
  EXPECT_EQ(json::write_compact(json::write_record(Whole{}, kWhole)),
            R"({"id":"","digest":null,"tone":"soft","parts":[],"by_name":{},"delta":0,)"
            R"("on":false,"extra":null})");

  Whole w;
  w.id = "w";
  w.digest = "sha256:1";
  w.note = "";
  w.tone = Tone::Loud;
  w.parts = {{"a", 1}, {"b", UINT32_MAX}};
  w.tags = {"t"};
  // "B" is byte 0x42 and "a" is 0x61, hence B, a, b in the output whatever the order here.
  w.by_name = {{"b", Part{"x", 2}}, {"B", std::nullopt}, {"a", Part{}}};
  w.main = Part{"m", 0};
  w.delta = INT64_MIN;
  w.on = true;
  w.extra = Value::object({{"z", 1}, {"y", Value::array()}});
  // Maps come out in byte order of their keys; a nested record by its own table.
  EXPECT_EQ(json::write_pretty(json::write_record(w, kWhole)), R"({
  "id": "w",
  "digest": "sha256:1",
  "note": "",
  "tone": "loud",
  "parts": [
    {
      "name": "a",
      "count": 1
    },
    {
      "name": "b",
      "count": 4294967295
    }
  ],
  "tags": [
    "t"
  ],
  "by_name": {
    "B": null,
    "a": {
      "name": "",
      "count": 0
    },
    "b": {
      "name": "x",
      "count": 2
    }
  },
  "main": {
    "name": "m",
    "count": 0
  },
  "delta": -9223372036854775808,
  "on": true,
  "extra": {
    "z": 1,
    "y": []
  }
})");
}

}  // namespace

namespace {

// The appended string form of UTF-8 text is the tree writer's, byte for byte.
TEST(JsonWrite, AppendedStringsMatchTheWriter) {
  // The explicit length 3 carries the zero byte along; a plain literal would end at "a".
  const std::vector<std::string> texts = {
      "",         "plain",
      "\"\\",     std::string("\b\t\n\f\r\x01\x1f\x7f", 8),
      "/ é 字 😀", std::string("a\0b", 3),
  };
  for (const std::string& text : texts) {
    std::string out = "<";
    support::json::append_string(out, text);
    EXPECT_EQ(out, "<" + support::json::write_compact(Value(text))) << text;
  }
}

}  // namespace
