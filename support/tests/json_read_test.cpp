/*
 * Drives the JSON reader through small record types and checks both the values it yields and the
 * exact text of its errors. Each record type is tied to a field table by its own read_json
 * overload, and json::read_document parses one whole text into the type, including the check that
 * nothing but white space follows. The tables alone decide what is required, what may be left off
 * and which names are accepted, so most tests pair an input with the outcome its table calls for.
 * One test also writes records back from the same tables, and another runs a strict reader and the
 * canonical copier side by side. The cases share no mutable state, so the tests can run in any
 * order.
 */
#include "support/json_read.hpp"

#include "support/json_canonical.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace {

namespace json = support::json;
using support::read::Problem;
using support::record::field;
using support::record::Presence;
using support::record::Table;

// The enumerators stand in the same order as kShadeNames, which is how `light` comes out as
// Shade::Light and `dark` as Shade::Dark. A new enumerator needs its name at the same position,
// and the expected "expected `light` or `dark`" messages change with it.
enum class Shade { Light, Dark };

constexpr std::array<std::string_view, 2> kShadeNames = {"light", "dark"};
// The argument only selects the overload by type; its value is not used. The span points into a
// namespace-scope array, so it stays valid after the return.
std::span<const std::string_view> enum_names(Shade) {
  return kShadeNames;
}

struct Inner {
  std::uint64_t size = 0;
};

// Ties Inner to its table wherever an Inner is read: as a field of Sample and as a list element in
// the map test. Since read_record takes the keyed and the positional form, `{"size": 3}` and `[3]`
// are both an Inner.
bool read_json(json::Reader& r, Inner& out) {
  // The leading string is the type name shown in messages such as "expected struct Inner with 1
  // element", so changing it changes the expected texts below.
  static constexpr Table kFields{
      "Inner",
      field<&Inner::size>("size"),
  };
  return json::read_record(r, out, kFields);
}

// One field of each kind: required, optional (must still be given positionally), defaulted
// optional and defaulted list.
struct Sample {
  std::string name;
  Inner inner;
  // Under its key this may be missing or null, and both leave it empty. In the positional form its
  // place must be filled, if only by null.
  std::optional<std::string> note;
  // May be missing in both forms. It is read from a bare name, `"dark"`, or from an object with
  // that name as its single key and null as the value, `{"light": null}`.
  std::optional<Shade> shade;
  // May be missing, which leaves an empty list, but an explicit null is refused with "expected a
  // sequence", since the type is a plain vector and not an optional.
  std::vector<std::string> tags;
};

bool read_json(json::Reader& r, Sample& out) {
  // The order here carries meaning twice: it gives each field its place in the positional form,
  // and it decides which missing field is named when several are. `{"note": "x"}` lacks both
  // `name` and `inner` and is reported for `name`.
  static constexpr Table kFields{
      "Sample",
      field<&Sample::name>("name"),
      field<&Sample::inner>("inner"),
      field<&Sample::note>("note", Presence::Optional),
      field<&Sample::shade>("shade", Presence::Default),
      field<&Sample::tags>("tags", Presence::Default),
  };
  return json::read_record(r, out, kFields);
}

// One refused text with the kind of problem and the full message, position included. Both are
// compared, as several messages share one kind.
struct Failure {
  const char* input;
  Problem problem;
  const char* message;
};

TEST(JsonRead, RecordFailuresNameTheFirstProblemAndItsPlace) {
  // Columns count from 1 and name the last character read when the problem was found. In `{"name":
  // "a", "name": "b", ...` the first member with its comma and space takes 14 characters and the
  // second key 6 more, hence column 20: the duplicate is reported at the key, before its value is
  // read. A line break starts the count again, and empty input gives column 0.
  const Failure cases[] = {
      // Required fields, reported when the object closes, the first declared one.
      {R"({"note": "x"})", Problem::MissingField, "missing field `name` at line 1 column 13"},
      {R"({"name": "a"})", Problem::MissingField, "missing field `inner` at line 1 column 13"},
      {R"({"name": null, "inner": {"size": 1}})", Problem::InvalidType,
       "invalid type: null, expected a string at line 1 column 13"},
      {R"({"name": "a", "inner": {"size": 1}, "tags": null})", Problem::InvalidType,
       "invalid type: null, expected a sequence at line 1 column 48"},
      // A declared key twice, at once; an undeclared key any number of times.
      {R"({"name": "a", "name": "b", "inner": 1})", Problem::DuplicateField,
       "duplicate field `name` at line 1 column 20"},
      {R"({"x": 1, "x": [}, "name": "a"})", Problem::Syntax, "expected value at line 1 column 16"},
      // Wrong types of the whole record.
      {R"("text")", Problem::InvalidType,
       "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"({"name": "a", "inner": 7})", Problem::InvalidType,
       "invalid type: integer `7`, expected struct Inner at line 1 column 24"},
      {R"({"name": "a", "inner": {"size": true}})", Problem::InvalidType,
       "invalid type: boolean `true`, expected u64 at line 1 column 36"},
      // Positional form: optional fields must be there, defaulted ones may be left off.
      {R"(["a"])", Problem::InvalidLength,
       "invalid length 1, expected struct Sample with 5 elements at line 1 column 5"},
      {R"(["a", [1]])", Problem::InvalidLength,
       "invalid length 2, expected struct Sample with 5 elements at line 1 column 10"},
      {R"(["a", [1], null, null, [], 9, {}])", Problem::InvalidLength,
       "invalid length 7, expected struct Sample with 5 elements at line 1 column 33"},
      {R"({"name": "a", "inner": []})", Problem::InvalidLength,
       "invalid length 0, expected struct Inner with 1 element at line 1 column 25"},
      // Enumerations.
      {R"({"name": "a", "inner": [1], "shade": "Dark"})", Problem::UnknownVariant,
       "unknown variant `Dark`, expected `light` or `dark` at line 1 column 43"},
      {R"({"name": "a", "inner": [1], "shade": 3})", Problem::InvalidType,
       "invalid type: integer `3`, expected variant identifier at line 1 column 38"},
      {R"({"name": "a", "inner": [1], "shade": {"dark": 1}})", Problem::InvalidType,
       "invalid type: integer `1`, expected null at line 1 column 47"},
      {R"({"name": "a", "inner": [1], "shade": {"dark": null, "light": null}})",
       Problem::InvalidLength,
       "invalid length 2, expected map with a single key at line 1 column 66"},
      {R"({"name": "a", "inner": [1], "shade": {}})", Problem::InvalidLength,
       "invalid length 0, expected map with a single key at line 1 column 39"},
      {R"({"name": "a", "inner": [1], "shade": {"dusk": null}})", Problem::UnknownVariant,
       "unknown variant `dusk`, expected `light` or `dark` at line 1 column 44"},
      // The first problem in the order of the text wins.
      {"{\"name\": 5,\n \"inner\": [1}", Problem::InvalidType,
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\"inner\": [1],\n \"name\": \"a\" \"note\"}", Problem::Syntax,
       "expected `,` or `}` at line 2 column 14"},
      // After the value only whitespace.
      {"{\"name\": \"a\", \"inner\": [1]} \n x", Problem::Trailing,
       "trailing characters at line 2 column 2"},
      {"{\"name\": \"a\", \"inner\": [1]}{}", Problem::Trailing,
       "trailing characters at line 1 column 28"},
      {"", Problem::Syntax, "EOF while parsing a value at line 1 column 0"},
      {"{\"name\": \"a\",", Problem::Syntax, "EOF while parsing a value at line 1 column 13"},
  };
  // The assertion has to come before the error is looked at, because a successful result holds
  // none. It also ends the test at the first text that is wrongly accepted, so later rows are then
  // not tried.
  for (const auto& c : cases) {
    auto result = json::read_document<Sample>(c.input);
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error().message(), c.message) << c.input;
    EXPECT_EQ(result.error().problem, c.problem) << c.input;
  }
}

TEST(JsonRead, FieldKindsInBothForms) {
  // Keys come in another order than the table's, and the undeclared `extra` comes twice, once with
  // nested content that must be read past whole. Neither may disturb the declared fields around
  // it.
  auto keyed = json::read_document<Sample>(
      R"({"tags": ["t"], "extra": {"deep": [1, null, "x"]}, "inner": {"size": 3, "u": 1},
          "note": null, "name": "n", "extra": 2, "shade": {"light": null}})");
  ASSERT_TRUE(keyed.has_value()) << keyed.error().message();
  EXPECT_EQ(keyed->name, "n");
  EXPECT_EQ(keyed->inner.size, 3u);
  EXPECT_FALSE(keyed->note.has_value());
  EXPECT_EQ(keyed->shade, Shade::Light);
  EXPECT_EQ(keyed->tags, std::vector<std::string>{"t"});

  // An empty string still counts as a given `name`; only an absent key makes a required field
  // missing.
  auto minimal = json::read_document<Sample>(R"({"name": "", "inner": [0]})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
  EXPECT_FALSE(minimal->note.has_value());
  EXPECT_FALSE(minimal->shade.has_value());
  EXPECT_TRUE(minimal->tags.empty());

  // Positional: left off after the optional one, then complete.
  auto short_form = json::read_document<Sample>(R"(["n", [1], "note"])");
  ASSERT_TRUE(short_form.has_value()) << short_form.error().message();
  EXPECT_EQ(short_form->note, "note");
  EXPECT_FALSE(short_form->shade.has_value());
  // White space of all four kinds JSON allows surrounds the value. `inner` is keyed inside a
  // positional record, so each level chooses its form for itself.
  auto full =
      json::read_document<Sample>(" [\"n\", {\"size\": 2}, null, \"dark\", [\"a\"]] \r\n\t");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->shade, Shade::Dark);
  EXPECT_EQ(full->tags, std::vector<std::string>{"a"});
}

// A registry file: the list may also come under a second name, unknown keys are read past and
// not written back, an absent digest is written as null.
struct Entry {
  std::string id;
  std::optional<std::string> digest;
};
struct Registry {
  std::vector<Entry> records;
};

// Kept at namespace scope because reading and writing both use it. An Entry read from `{"id":
// "a"}` is written as `{"id":"a","digest":null}`, so the key is there whether or not a digest was
// given.
constexpr Table kEntry{
    "Entry",
    field<&Entry::id>("id"),
    field<&Entry::digest>("digest", Presence::Default).null_if_absent(),
};
// The second name counts for reading only: a list that came in as `certifications` goes out as
// `records`. An absent list is written as `[]`, so `{}` becomes `{"records":[]}`.
constexpr Table kRegistry{
    "Registry",
    field<&Registry::records>("records", Presence::Default).also_read_as("certifications"),
};

bool read_json(json::Reader& r, Entry& out) {
  return json::read_record(r, out, kEntry);
}
// Lets the entries inside a Registry be written through kEntry. Registry has no such overload; the
// test hands kRegistry to write_record itself.
json::Value to_json(const Entry& in) {
  return json::write_record(in, kEntry);
}
bool read_json(json::Reader& r, Registry& out) {
  return json::read_record(r, out, kRegistry);
}

TEST(JsonRead, SecondNamesAndWritingBack) {
  // The last row is positional at every level: in `[[["a"]]]` the outer brackets are the Registry,
  // the next ones its `records` list and the innermost an Entry with only its id. The rows with
  // `x` and `y` show that undeclared keys are lost on the way through.
  const std::pair<const char*, const char*> read_and_written[] = {
      {"{}", R"({"records":[]})"},
      {R"({"certifications": [{"id": "a", "x": 1}, ["b", "d"]], "y": 2})",
       R"({"records":[{"id":"a","digest":null},{"id":"b","digest":"d"}]})"},
      {R"({"records": [{"id": "a", "digest": null}]})",
       R"({"records":[{"id":"a","digest":null}]})"},
      {R"([[["a"]]])", R"({"records":[{"id":"a","digest":null}]})"},
  };
  for (const auto& [input, written] : read_and_written) {
    auto read = json::read_document<Registry>(input);
    ASSERT_TRUE(read.has_value()) << input << ": " << read.error().message();
    EXPECT_EQ(json::write_compact(json::write_record(*read, kRegistry)), written) << input;
  }

  // A field given twice under either name is named by its key.
  const std::pair<const char*, const char*> duplicates[] = {
      {R"({"records": [], "certifications": []})", "duplicate field `records` at line 1 column 32"},
      {R"({"certifications": [], "records": []})", "duplicate field `records` at line 1 column 32"},
      {R"({"certifications": [], "certifications": []})",
       "duplicate field `records` at line 1 column 39"},
      {R"({"records": [{"id": "a", "digest": null, "id": "b"}]})",
       "duplicate field `id` at line 1 column 45"},
  };
  // Both names fill the same field, so one of each is a duplicate just like the same name twice.
  // The message gives `records` even when `certifications` is the name in the text, while the
  // column still points at the end of the key that came second.
  for (const auto& [input, message] : duplicates) {
    auto read = json::read_document<Registry>(input);
    ASSERT_FALSE(read.has_value()) << input;
    EXPECT_EQ(read.error().problem, Problem::DuplicateField) << input;
    EXPECT_EQ(read.error().message(), message) << input;
  }
}

// The rules a table may choose besides the defaults: undeclared keys rejected, extra elements
// of the positional form ignored (but still well-formed).
struct Pair {
  std::string a;
  std::string b;
};

bool read_json(json::Reader& r, Pair& out) {
  // Both choices differ from what Sample and Registry get by default: there an unknown key is
  // skipped and a surplus element is an error.
  static constexpr Table kFields{
      {"Pair", support::record::UndeclaredKeys::Reject, support::record::ExtraElements::Ignore},
      field<&Pair::a>("a"),
      field<&Pair::b>("b").also_read_as("second"),
  };
  return json::read_record(r, out, kFields);
}

TEST(JsonRead, StrictKeysAndLooseLength) {
  // The two surplus elements are dropped, and `b` still takes the second one.
  auto extra = json::read_document<Pair>(R"(["x", "y", {"z": [1]}, 4])");
  ASSERT_TRUE(extra.has_value()) << extra.error().message();
  EXPECT_EQ(extra->b, "y");
  auto second = json::read_document<Pair>(R"({"second": "y", "a": "x"})");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->b, "y");

  // An unknown key is refused as soon as it is read, at column 14, before its value. The list of
  // expected names holds the keys only and leaves out `second`, though that name is accepted. In
  // the second row the ignored third element is broken, and ignoring it does not hide the syntax
  // error.
  const std::pair<const char*, const char*> rejected[] = {
      {R"({"a": "x", "c": 1})", "unknown field `c`, expected `a` or `b` at line 1 column 14"},
      {R"(["x", "y", [})", "expected value at line 1 column 13"},
      {R"({"a": "x"})", "missing field `b` at line 1 column 10"},
  };
  for (const auto& [input, message] : rejected) {
    auto read = json::read_document<Pair>(input);
    ASSERT_FALSE(read.has_value()) << input;
    EXPECT_EQ(read.error().message(), message) << input;
  }
}

TEST(JsonRead, U64FromTheNumberAsWritten) {
  // The largest value is accepted digit for digit; a detour through a double would round it up to
  // 18446744073709551616.
  const std::pair<const char*, std::uint64_t> accepted[] = {
      {"0", 0}, {"18446744073709551615", UINT64_MAX}, {" 42 ", 42}};
  for (const auto& [input, value] : accepted) {
    auto result = json::read_document<std::uint64_t>(input);
    ASSERT_TRUE(result.has_value()) << input << ": " << result.error().message();
    EXPECT_EQ(*result, value);
  }
  // The spelling decides, not the numeric value: `1.0` and `1e0` equal one but are floating point
  // and so of the wrong type, while `-1` and `-0` are integers whose value is refused. Messages
  // repeat the number as it was written. Broken numbers such as `01` fail as syntax, before any
  // type is considered.
  const std::pair<const char*, const char*> rejected[] = {
      {"18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-0", "invalid value: integer `-0`, expected u64 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"1e0", "invalid type: floating point `1e0`, expected u64 at line 1 column 3"},
      {"\"1\"", "invalid type: string \"1\", expected u64 at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
  };
  for (const auto& [input, message] : rejected) {
    auto result = json::read_document<std::uint64_t>(input);
    ASSERT_FALSE(result.has_value()) << input;
    EXPECT_EQ(result.error().message(), message) << input;
  }
}

TEST(JsonRead, U32StopsAtItsOwnRange) {
  EXPECT_EQ(json::read_document<std::uint32_t>("4294967295").value(), UINT32_MAX);
  // 4294967296 fits a u64 but is one past the u32 range. It must be refused, not cut down to 0.
  const std::pair<const char*, const char*> rejected[] = {
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"2.0", "invalid type: floating point `2.0`, expected u32 at line 1 column 3"},
  };
  for (const auto& [input, message] : rejected) {
    auto result = json::read_document<std::uint32_t>(input);
    ASSERT_FALSE(result.has_value()) << input;
    EXPECT_EQ(result.error().message(), message) << input;
  }
}

TEST(JsonRead, Strings) {
  auto decoded = json::read_document<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00z")");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80z");
  EXPECT_EQ(json::read_document<std::string>("\"\xc3\xa9\"").value(), "\xc3\xa9");

  const std::pair<std::string, const char*> rejected[] = {
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& [input, message] : rejected) {
    auto result = json::read_document<std::string>(input);
    ASSERT_FALSE(result.has_value()) << input;
    EXPECT_EQ(result.error().message(), message) << input;
  }
}

TEST(JsonRead, NestingIsLimited) {
  // Exactly kMaxDepth open arrays are still accepted; the limit is the deepest nesting allowed,
  // not the first one refused.
  std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::read_document<json::Value>(ok).has_value());
  // Also inside a value that is skipped.
  std::string deep = "{\"x\": " + std::string(json::kMaxDepth, '[');
  auto result = json::read_document<Sample>(deep);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().problem, Problem::TooDeep);
  EXPECT_EQ(result.error().message(), "recursion limit exceeded at line 1 column 134");
}

TEST(JsonRead, AnyValueKeepsKeyOrderAndNumbers) {
  // `b` stands before `a` to show that keys are not sorted, and the largest u64 has to come back
  // with all its digits.
  auto value = json::read_document<json::Value>(
      R"({"b": [1, -2, 2.5, 18446744073709551615, true, null], "a": {"s": "x"}})");
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(json::write_compact(*value),
            R"({"b":[1,-2,2.5,18446744073709551615,true,null],"a":{"s":"x"}})");
  auto bad = json::read_document<json::Value>("[1,]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "trailing comma at line 1 column 4");
  auto bad_key = json::read_document<json::Value>("{1: 2}");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().message(), "key must be a string at line 1 column 2");
}

// A reader told to refuse integers beyond both 64-bit ranges does so wherever a value is read,
// also in canonical copies; the edges of the ranges, "-0" and numbers with a fraction or an
// exponent read as before.
TEST(JsonRead, WideIntegersRefusedWhenAsked) {
  struct Case {
    std::string text;
    std::string refused;  // the error when refused; empty: read alike either way
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", ""},
      {"-9223372036854775808", ""},
      {"-0", ""},
      {"1.8446744073709552e+19", ""},
      {"18446744073709551616.0", ""},
      {"1e400",
       "invalid value: floating point `1e400`, expected a finite number at line 1 column 5"},
      {"18446744073709551616", "integer out of range at line 1 column 20"},
      {"[1, 18446744073709551617]", "integer out of range at line 1 column 24"},
      {"{\"a\": {\"b\": -9223372036854775809}}", "integer out of range at line 1 column 32"},
      {"184467440737095516160000000000", "integer out of range at line 1 column 30"},
  };
  // Each text goes through three separate readers, since reading uses a reader up. finish runs
  // only after a successful read, so the error taken later is the first one met.
  for (const Case& c : cases) {
    json::Reader as_double(c.text);
    json::Value loose;
    const bool read = json::read_json(as_double, loose) && as_double.finish();
    // The default reader takes the too-wide integers as doubles. Only `1e400` fails here too,
    // because no finite double can hold it, so its message is the same in both modes.
    EXPECT_EQ(read, c.text != "1e400") << c.text;

    json::Reader strict(c.text, json::WideIntegers::Refuse);
    json::Value value;
    const bool strict_read = json::read_json(strict, value) && strict.finish();
    json::Reader copying(c.text, json::WideIntegers::Refuse);
    json::CanonicalCopier copier;
    std::string copy;
    const bool copied = copier.copy(copying, copy) && copying.finish();
    if (c.refused.empty()) {
      EXPECT_TRUE(strict_read && copied) << c.text;
      // With nothing to refuse, the strict mode must not change the value, for example by reading
      // `-0` differently.
      EXPECT_EQ(value, loose) << c.text;
    } else {
      EXPECT_FALSE(strict_read) << c.text;
      EXPECT_FALSE(copied) << c.text;
      EXPECT_EQ(strict.take_error().message(), c.refused) << c.text;
      EXPECT_EQ(copying.take_error().message(), c.refused) << c.text;
    }
  }
}

TEST(JsonRead, LargeObjectsReadInLinearTime) {
  // 100,000 members, the first one given again at the end: it keeps its place and takes the
  // last value. Looking each key up by a scan over the members read so far takes minutes here.
  constexpr int kMembers = 100'000;
  std::string text = "{";
  // Each member ends in a comma, which the repeated `key-0` added after the loop relies on to make
  // the text well-formed.
  for (int i = 0; i < kMembers; ++i) text += fmt::format("\"key-{}\": {}, ", i, i);
  text += "\"key-0\": \"last\"}";
  // Only the parse is timed, not the building of the text. The limit of five seconds is loose on
  // purpose: it has to tell linear from quadratic work, not measure speed on a busy machine.
  const auto start = std::chrono::steady_clock::now();
  auto value = json::read_document<json::Value>(text);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(value.has_value()) << value.error().message();
  // The repeated key replaces a value and adds no member, so the count stays at 100,000 and the
  // last key is `key-99999`.
  ASSERT_EQ(value->size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(value->begin().key(), "key-0");
  EXPECT_EQ(value->begin().value(), "last");
  EXPECT_EQ((--value->end()).key(), fmt::format("key-{}", kMembers - 1));
  EXPECT_LT(took.count(), 5.0);
}

TEST(JsonRead, MapsAndSignedIntegers) {
  // A repeated key is no error in a map, unlike a declared field of a record. The later value
  // replaces the earlier one and is not added to it: `b` first holds one Inner and ends up empty.
  // The map sorts its keys, so `a` comes first although the text starts with `b`.
  auto map = json::read_document<std::map<std::string, std::vector<Inner>>>(
      R"({"b": [[1]], "a": [{"size": 2}], "b": []})");
  ASSERT_TRUE(map.has_value()) << map.error().message();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->begin()->first, "a");
  EXPECT_EQ(map->at("a").at(0).size, 2u);
  EXPECT_TRUE(map->at("b").empty());  // the last value of a repeated key

  EXPECT_EQ(json::read_document<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(json::read_document<std::int64_t>("9223372036854775807").value(), INT64_MAX);
  // One past each end of the range, and `-0`, which a signed target refuses just as the unsigned
  // ones do. All three are integers in form, so the problem is the value and not the type.
  for (const char* input : {"9223372036854775808", "-9223372036854775809", "-0"}) {
    auto result = json::read_document<std::int64_t>(input);
    ASSERT_FALSE(result.has_value()) << input;
    EXPECT_EQ(result.error().problem, Problem::InvalidValue) << input;
  }
}

}  // namespace
