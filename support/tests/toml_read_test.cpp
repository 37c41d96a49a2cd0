/*
 * Maps TOML texts onto a small set of strict records and checks the results, the exact error
 * messages and the syntax limits. Each record type in namespace strict has a read_toml overload
 * that binds keys to members through a constexpr field table and hands the work to read_record.
 * The tests go in through read_document, which parses and then maps to a record, or through
 * parse_document, which stops at the node tree. A text with a syntax error therefore fails before
 * a field is read. Expected messages are compared whole, so a change to wording, field order in a
 * table, or line and column counting shows up here.
 */
#include "support/toml_read.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace strict {

using support::record::ExtraElements;
using support::record::field;
using support::record::Presence;
using support::record::Table;
using support::record::UndeclaredKeys;
using support::toml::Node;
using support::toml::Reader;

// Records in the shape of a configuration file that rejects what it does not declare.
enum class State { Present, Gone };

struct Place {
  std::string name;
  // Optional so that an absent note and an empty one stay distinct; the first test checks both.
  std::optional<std::string> note;
};

struct Item {
  std::string id;
  std::uint64_t count = 0;
  bool enabled = false;
  State state = State::Present;
  std::optional<Place> place;
};

// The lenient counterpart of Place and Item: with both members optional and undeclared keys
// skipped, even a table that holds nothing it knows reads as a valid Loose.
struct Loose {
  std::optional<std::string> a;
  std::optional<std::string> b;
};

struct Doc {
  std::optional<std::string> title;
  std::vector<Item> item;
  // Pairs of map key and record in a vector, since a std::map would sort the keys and lose the
  // order of the document.
  std::vector<std::pair<std::string, Place>> places;
  std::optional<Loose> loose;
};

// Reads a string through its position in kTexts. StringOnly refuses other forms, so state = {gone
// = {}} fails as a map where a string is expected. On failure out keeps its old value.
bool read_toml(Reader& r, const Node& node, State& out) {
  static constexpr std::array<std::string_view, 4> kTexts = {"present", "gone", "here", "away"};
  std::size_t index = 0;
  if (!support::toml::read_enum(r, node, kTexts, support::toml::EnumForms::StringOnly, index)) {
    return false;
  }
  // The texts alternate between the two states, so parity decides: "here" is index 2 and gives
  // Present, "away" is index 3 and gives Gone. A new spelling has to keep this alternation, and
  // the order of the array is also the order listed in the unknown variant message.
  out = index % 2 == 0 ? State::Present : State::Gone;
  return true;
}

bool read_toml(Reader& r, const Node& node, Place& out) {
  // Both policies reject, so a third key in a table and a third element in an array are errors.
  // The name "Place" and the field names appear word for word in messages such as "expected struct
  // Place with 2 elements".
  static constexpr Table fields{
      {"Place", UndeclaredKeys::Reject, ExtraElements::Reject},
      field<&Place::name>("name"),
      field<&Place::note>("note", Presence::Optional),
  };
  // No using-declaration names read_record; it is found by argument-dependent lookup through the
  // support types of its arguments.
  return read_record(r, node, out, fields);
}

bool read_toml(Reader& r, const Node& node, Item& out) {
  // Field order matters twice: it is the order of elements when an item is written as an array,
  // and the order of names in the unknown field message. Undeclared keys are errors here, but
  // elements after the fifth are ignored.
  static constexpr Table fields{
      {"Item", UndeclaredKeys::Reject, ExtraElements::Ignore},
      field<&Item::id>("id"),
      field<&Item::count>("count", Presence::Optional),
      field<&Item::enabled>("enabled", Presence::Default),
      field<&Item::state>("state"),
      field<&Item::place>("place", Presence::Default),
  };
  return read_record(r, node, out, fields);
}

bool read_toml(Reader& r, const Node& node, Loose& out) {
  // Skip lets undeclared keys pass whatever their value, as with c = [1, {x = 2}]. It is also why
  // a date-time in place of this table reads as an empty record, while Place reports the field
  // `<date-time>`.
  static constexpr Table fields{
      {"Loose", UndeclaredKeys::Skip, ExtraElements::Ignore},
      field<&Loose::a>("a", Presence::Optional),
      field<&Loose::b>("b", Presence::Optional),
  };
  return read_record(r, node, out, fields);
}

// All four fields have Presence::Default, which is why an empty document reads successfully.
bool read_toml(Reader& r, const Node& node, Doc& out) {
  static constexpr Table fields{
      {"Doc", UndeclaredKeys::Reject, ExtraElements::Ignore},
      field<&Doc::title>("title", Presence::Default),
      field<&Doc::item>("item", Presence::Default),
      field<&Doc::places>("places", Presence::Default),
      field<&Doc::loose>("loose", Presence::Default),
  };
  return read_record(r, node, out, fields);
}

// A list that may also come under a second name.
struct Listing {
  std::vector<Place> records;
};

bool read_toml(Reader& r, const Node& node, Listing& out) {
  // Both names fill the same member, and the first one is the field's name in errors. Using both
  // in one table is a duplicate, not a merge.
  static constexpr Table fields{
      "Listing",
      field<&Listing::records>("records", Presence::Default).also_read_as("entries"),
  };
  return read_record(r, node, out, fields);
}

}  // namespace strict

namespace {

using support::read::Problem;

// Reduces a read to one string, "ok" or the full message with key path and position, so that
// successes and failures can share one table of cases.
std::string error_of(std::string_view text) {
  auto read = support::toml::read_document<strict::Doc>(text);
  if (read) return "ok";
  return read.error().message();
}

TEST(TomlRead, ReadsEveryShapeOfRecordAlike) {
  // The two items write the same nested record differently, the first as an inline table and the
  // second with dotted keys. The first leaves out enabled and the second leaves out count.
  auto doc = support::toml::read_document<strict::Doc>(R"(title = "t"
[[item]]
id = "a"
count = 7
state = "away"
place = { name = "p" }

[[item]]
id = "b"
state = "here"
place.name = "q"
place.note = ""

[places.zeta]
name = "z"
[places.alpha]
name = "a"
)");
  // ASSERT leaves the test at once, so the lines below do not dereference a result that holds an
  // error.
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->item.size(), 2u);
  EXPECT_EQ(doc->item[0].count, 7u);
  EXPECT_FALSE(doc->item[0].enabled);
  EXPECT_EQ(doc->item[0].state, strict::State::Gone);
  ASSERT_TRUE(doc->item[0].place);
  EXPECT_EQ(doc->item[0].place->name, "p");
  EXPECT_FALSE(doc->item[0].place->note);
  EXPECT_EQ(doc->item[1].state, strict::State::Present);
  EXPECT_EQ(doc->item[1].place->note, std::optional<std::string>(""));
  // Map entries keep the order of the document, not the order of their keys.
  ASSERT_EQ(doc->places.size(), 2u);
  EXPECT_EQ(doc->places[0].first, "zeta");
  EXPECT_EQ(doc->places[1].first, "alpha");
}

TEST(TomlRead, PositionalFormsShortAndLong) {
  // Optional fields are required by position, defaulted ones are not.
  auto doc = support::toml::read_document<strict::Doc>(
      R"(item = [["a", 1, true, "gone", ["p", "n"]], ["b", 2]])");
  EXPECT_FALSE(doc);
  // The second item supplies id and count only. The missing enabled could be defaulted, but state
  // has no default, so the read fails. Column 45 is the opening bracket of that second item, and
  // the 5 counts all declared fields, defaulted ones included.
  EXPECT_EQ(doc.error().message(),
            "invalid length 2, expected struct Item with 5 elements for key `item` at line 1, "
            "column 45");
  EXPECT_EQ(doc.error().problem, Problem::InvalidLength);

  // Seven elements for five fields: the last two are dropped, whatever their types, because Item
  // ignores extras.
  auto full = support::toml::read_document<strict::Doc>(
      R"(item = [["a", 1, true, "gone", ["p", "n"], "ignored", 5]])");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->item[0].place->note, std::optional<std::string>("n"));

  // A record that rejects extra elements. Positional fields add nothing to the key path.
  EXPECT_EQ(error_of(R"(item = [["a", 1, true, "gone", ["p", "n", "x"]]])"),
            "invalid length 3, expected struct Place with 2 elements for key `item` at line 1, "
            "column 32");
  EXPECT_EQ(error_of(R"(item = [["a", 1, true, "gone", []]])"),
            "invalid length 0, expected struct Place with 2 elements for key `item` at line 1, "
            "column 32");
}

TEST(TomlRead, ErrorsTable) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The position depends on the kind of error: an undeclared key is reported at the key, a wrong
  // value at the value, and a missing field at the header of its table. For state = 1 that is
  // column 9, where the 1 stands. Key paths carry no array index, and a map key that is not a bare
  // key is quoted, as in `places."a b".name`.
  const Case cases[] = {
      // Undeclared keys are rejected, before a missing key of the same table.
      {"[[item]]\nstate = \"gone\"\nextra = 1\n",
       "unknown field `extra`, expected one of `id`, `count`, `enabled`, `state`, `place` for "
       "key `item` at line 3, column 1"},
      {"Title = \"x\"\n",
       "unknown field `Title`, expected one of `title`, `item`, `places`, `loose` at line 1, "
       "column 1"},
      {"[[item]]\nid = \"a\"\n", "missing field `state` for key `item` at line 1, column 1"},
      // The earliest failing value in the document wins, whatever the order of the keys.
      {"[[item]]\nstate = 1\nid = 2\n",
       "invalid type: integer `1`, expected a string for key `item.state` at line 2, column 9"},
      {"[[item]]\nid = \"a\"\nstate = \"Gone\"\n",
       "unknown variant `Gone`, expected one of `present`, `gone`, `here`, `away` for key "
       "`item.state` at line 3, column 9"},
      {"[[item]]\nid = \"a\"\nstate = {gone = {}}\n",
       "invalid type: map, expected a string for key `item.state` at line 3, column 9"},
      {"[[item]]\nid = \"a\"\nstate = \"gone\"\ncount = -1\n",
       "invalid value: integer `-1`, expected u64 for key `item.count` at line 4, column 9"},
      {"[[item]]\nid = \"a\"\nstate = \"gone\"\nenabled = \"true\"\n",
       "invalid type: string \"true\", expected a boolean for key `item.enabled` at line 4, "
       "column 11"},
      {"[[item]]\nid = \"a\"\nstate = \"gone\"\nplace = 1.5\n",
       "invalid type: floating point `1.5`, expected struct Place for key `item.place` at line "
       "4, column 9"},
      // A date-time where a record is expected: rejected by a strict record, empty for a loose
      // one.
      {"[[item]]\nid = \"a\"\nstate = \"gone\"\nplace = 1979-05-27\n",
       "unknown field `<date-time>`, expected `name` or `note` for key `item.place` at line 4, "
       "column 9"},
      {"loose = 1979-05-27T07:32:00Z\n", "ok"},
      {"title = 2.0\n",
       "invalid type: floating point `2.0`, expected a string for key `title` at "
       "line 1, column 9"},
      {"title = -inf\n",
       "invalid type: floating point `-inf`, expected a string for key `title` "
       "at line 1, column 9"},
      {"item = {id = \"a\"}\n",
       "invalid type: map, expected a sequence for key `item` at line 1, column 8"},
      {"places = [1]\n",
       "invalid type: sequence, expected a map for key `places` at line 1, "
       "column 10"},
      {"[places.\"a b\"]\nname = 1\n",
       "invalid type: integer `1`, expected a string for key `places.\"a b\".name` at line 2, "
       "column 8"},
      {"[loose]\nc = [1, {x = 2}]\nb = \"x\"\n", "ok"},
      // Syntax errors come first, even after a mapping error and for an undeclared key.
      {"Title = 1\nTitle = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer 'Title' at line 2, "
       "column 9"},
      {"", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(TomlRead, SecondNames) {
  auto listing = support::toml::read_document<strict::Listing>("[[entries]]\nname = \"a\"\n");
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->records.size(), 1u);
  EXPECT_EQ(listing->records[0].name, "a");

  auto both =
      support::toml::read_document<strict::Listing>("records = []\n[[entries]]\nname = \"a\"\n");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().problem, Problem::DuplicateField);
  // The message names the field `records` although the key in the text is entries; column 3 is
  // where that second key starts, after the two brackets.
  EXPECT_EQ(both.error().message(), "duplicate field `records` at line 2, column 3");
}

TEST(TomlRead, SyntaxErrorCarriesThePlace) {
  auto doc = support::toml::read_document<strict::Doc>("title = \"unterminated\n");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().problem, Problem::Syntax);
  // Parsing fails before any field is being read, so there is no key to name.
  EXPECT_TRUE(doc.error().key_path.empty());
  EXPECT_EQ(doc.error().line, 1u);
}

// Keys that nest tables deeper than the parser can take are a syntax error, not a stack overflow;
// strings, comments and values do not count towards the depth.
TEST(TomlRead, NestingDepthIsBounded) {
  // Builds a dotted key with the given number of segments, each one a nesting level: dotted("t",
  // 3) is "t.k.k".
  const auto dotted = [](std::string_view first, int segments) {
    std::string out(first);
    for (int i = 1; i < segments; ++i) out += ".k";
    return out;
  };
  // Depth from braces and dotted keys together: 120 inline tables with keys of 10 segments make
  // 1200 levels below x, though neither count alone passes 1024.
  std::string inline_tables = "x = ";
  for (int i = 0; i < 120; ++i) inline_tables += "{" + dotted("k", 10) + " = ";
  inline_tables += "1" + std::string(120, '}') + "\n";
  // The third text is the tightest: a header of 600 and a key of 425 make 1025, one over the
  // limit, so the depth of the header must carry over to the keys under it.
  const std::string too_deep[] = {
      dotted("title", 200000) + " = 1\n",
      "\n[" + dotted("t", 200000) + "]\n",
      "[" + dotted("t", 600) + "]\n" + dotted("k", 425) + " = 1\n",
      inline_tables,
  };
  // Also after a byte-order mark, which the parser skips.
  for (const std::string_view mark : {"", "\xEF\xBB\xBF"}) {
    for (const std::string& text : too_deep) {
      auto doc = support::toml::parse_document(std::string(mark) + text);
      ASSERT_FALSE(doc) << mark.size() << text.substr(0, 40);
      EXPECT_EQ(doc.error().problem, Problem::Syntax);
      // The description has no position; message() appends it, as the two checks after this loop
      // show.
      EXPECT_EQ(doc.error().description, "exceeded maximum nested table depth of 1024");
    }
  }
  // The place given is where the header or key begins, not the segment that crosses the limit:
  // here the bracket after two newlines and two spaces.
  EXPECT_EQ(error_of("\n\n  [" + dotted("t", 2000) + "]\n"),
            "exceeded maximum nested table depth of 1024 at line 3, column 3");
  EXPECT_EQ(error_of("\xEF\xBB\xBF[" + dotted("t", 600) + "]\n" + dotted("k", 425) + " = 1\n"),
            "exceeded maximum nested table depth of 1024 at line 2, column 1");

  // 1000 levels of header and 24 of key reach the limit exactly.
  const std::string deep_but_fine = "[" + dotted("t", 1000) + R"(]
s1 = """a{""""
s2 = '''[{'''''
s3 = "\"{["
s4 = 'x{['
# {[ a comment
arr = [ # [{
  { a = "}", "b.c" = 1.5 }, [1.5, "]"],
]
in = { a.b = { c = 1979-05-27T07:32:00.5Z } }
)" + dotted("k", 24) + " = 1\n";
  // Uses parse_document because keys such as s1 and arr are not declared in Doc, which would
  // reject them.
  auto fine = support::toml::parse_document(deep_but_fine);
  EXPECT_TRUE(fine) << fine.error().message();
}

// Inputs on which the parser library once aborted on an internal check or reached undefined
// behaviour: each is a clean syntax error with its place.
TEST(TomlRead, MalformedTextsAreCleanSyntaxErrors) {
  // Columns count characters, not bytes: in the case with é both inside and after a string, the
  // second é is at column 9 though it is the tenth byte. A leading byte-order mark takes no
  // column. Some literals are split after an escape because a following a or c would be read as
  // another hex digit.
  const std::pair<const char*, const char*> cases[] = {
      {"[[[",
       "Error while parsing key: expected bare key starting character or string delimiter, saw "
       "'[' at line 1, column 3"},
      {"a=[\"\",true,}",
       "Error while parsing value: could not determine value type at line 1, column 12"},
      {"a=0aaa-aa-aa 0 ",
       "Error while parsing value: could not determine value type at line 1, column 3"},
      {"a=0000-05-07t:",
       "Error while parsing time: expected 2-digit hour, saw ':' at line 1, column 14"},
      // Outside strings and comments TOML allows ASCII only: in bare keys, between tokens, in
      // values, after a table header, as whitespace (U+00A0, U+3000), as a second mark.
      {"a = 1\xC3\xA9", "non-ASCII character outside a string or comment at line 1, column 6"},
      {"\xC3\xA9 = 1", "non-ASCII character outside a string or comment at line 1, column 1"},
      {"a.\xC3\xA9 = 1", "non-ASCII character outside a string or comment at line 1, column 3"},
      {"[t\xC3\xA9]", "non-ASCII character outside a string or comment at line 1, column 3"},
      {"[t] \xC3\xA9", "non-ASCII character outside a string or comment at line 1, column 5"},
      {"a = \"\xC3\xA9\" \xC3\xA9",
       "non-ASCII character outside a string or comment at line 1, column 9"},
      {"a = {b = 1,\xC2\xA0"
       "c = 2}",
       "non-ASCII character outside a string or comment at line 1, column 12"},
      {"a = [\n  1,\n  \xE3\x80\x80]",
       "non-ASCII character outside a string or comment at line 3, column 3"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "a = 1",
       "non-ASCII character outside a string or comment at line 1, column 1"},
      {"\xEF\xBB\xBF"
       "a = \xFF",
       "non-ASCII character outside a string or comment at line 1, column 5"},
      // A quote or a brace inside a bare value opens nothing, for the parser as for the scan.
      {"a = 1\"\xC3\xA9\"", "non-ASCII character outside a string or comment at line 1, column 7"},
      {"T=1x{\"\xC3\xA9\"}", "non-ASCII character outside a string or comment at line 1, column 7"},
      // After a backslash of a multi-line basic string the parser tests for whitespace too.
      {"a = \"\"\"x\\\n  \xC3\x89\"\"\"",
       "non-ASCII character after a backslash in a multi-line string at line 2, column 3"},
      {"a = \"\"\"\\\xC3\xA9\"\"\"",
       "non-ASCII character after a backslash in a multi-line string at line 1, column 9"},
  };
  for (const auto& [text, message] : cases) {
    auto doc = support::toml::parse_document(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().problem, Problem::Syntax) << text;
    EXPECT_EQ(doc.error().message(), message) << text;
  }

  // In strings and comments, and as a leading mark, such characters are fine.
  auto fine = support::toml::read_document<strict::Doc>(
      "\xEF\xBB\xBF# \xC3\xA9\ntitle = \"\xC3\xA9\" # \xE3\x80\x80\n"
      "[places.\"\xC3\xA9\"]\nname = '''\n\xC2\xA0'''\n[[item]]\nid = \"\"\"\\\\\xC3\xA9\\\n  "
      "x\"\"\"\n"
      "state = \"gone\" # \xC3\xA9\n");
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(fine->title, "\xC3\xA9");
  ASSERT_EQ(fine->places.size(), 1u);
  // The newline right after the opening quotes is not part of a multi-line string, so only U+00A0
  // remains.
  EXPECT_EQ(fine->places[0].second.name, "\xC2\xA0");
  ASSERT_EQ(fine->item.size(), 1u);
  // The TOML text has an escaped backslash before é, which is allowed because that backslash is
  // already used up by its escape. The later backslash at the line end removes the newline and the
  // indentation, joining x directly.
  EXPECT_EQ(fine->item[0].id, "\\\xC3\xA9x");
}

TEST(TomlRead, EntriesComeInDocumentOrder) {
  auto root = support::toml::parse_document("b = 1\n[c]\nx = 1\n[a]\ny = 2\n[c.z]\n");
  ASSERT_TRUE(root);
  std::vector<std::string> keys;
  for (const support::toml::Entry& entry : *root->as_table()) keys.push_back(entry.key);
  // Sorted keys would come out as a, b, c. The header [c.z] adds a table inside c, so it makes no
  // fourth root entry.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "c", "a"}));
}

}  // namespace
