/*
 * Checks the reader for posted documents through what it produces: the compact text stored after a
 * read, the kinds, keys and members of the decoded tree, decoded strings and numbers, nesting
 * depth and memory held. Most tests call ReadPostedDocument, and several pass its result to
 * CompactJson, so a case is simply the posted text beside the text expected back. Text that is not
 * a valid object or the literal null is expected to read as an empty object rather than fail, and
 * the tables check that case by case.
 */
#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/compact_json.h"

namespace depot {
namespace {

using namespace std::string_view_literals;

// What the posted-document path stores: read, then written compactly.
std::string Stored(std::string_view posted) { return CompactJson(ReadPostedDocument(posted)); }

TEST(JsonReaderTest, PostedDocumentsAreStoredAsObjectOrNull) {
  struct Case {
    std::string_view posted;
    std::string_view stored;
  };
  const Case cases[] = {
      {R"({"b":1.0,"a":[1e2,"<x>"]})", R"({"a":[100,"\u003cx\u003e"],"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"n":1e400,"m":[1e400]})", R"({"m":[null],"n":null})"},
      {R"({"big":12345678901234567890})", R"({"big":12345678901234567000})"},
      {R"({ "k" : "\u00e9\/" })", R"({"k":"é/"})"},
      {"[1,2]", "{}"},
      {R"("text")", "{}"},
      {"42", "{}"},
      {"true", "{}"},
      {"false", "{}"},
      {"null", "null"},
      {" \t\r\nnull\n ", "null"},
      {"not json", "{}"},
      {"  ", "{}"},
      {"", "{}"},
      // Duplicates resolve at every level, and containers of every kind survive.
      {R"({"o":{"k":1,"k":{"x":[]}},"l":[{"d":1,"d":{}}],"t":true,"f":false,"z":null})",
       R"({"f":false,"l":[{"d":{}}],"o":{"k":{"x":[]}},"t":true,"z":null})"},
      {" \n{\t\"a\" :\r[ 1 , { } , [ ] ] ,\"b\":\"\"} \n", R"({"a":[1,{},[]],"b":""})"},
      {R"({"line":"\u2028","ctl":"\u0001\u000a","q":"\"\\"})",
       R"({"ctl":"\u0001\n","line":"\u2028","q":"\"\\"})"},
  };
  // The posted text goes into the failure message so that a failing row can be found in the table.
  for (const Case& c : cases) EXPECT_EQ(Stored(c.posted), c.stored) << "posted: " << c.posted;
}

// Each text breaks the grammar in one way: brackets left open or mismatched, trailing commas, data
// after the value, number forms JSON lacks, misspelled literals, raw control bytes in strings, bad
// escapes, comments, form feed used as whitespace, or stray bytes after the document. Each one
// must come back as an object with no members, never as an error.
TEST(JsonReaderTest, InvalidTextReadsAsEmptyObject) {
  // The case with an embedded NUL carries the sv suffix so that its view runs past the NUL;
  // without it the literal would end at that byte.
  const std::string_view invalid[] = {
      "{",
      "}",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{,}",
      "{\"a\":1 \"b\":2}",
      "{\"a\":[1,]}",
      "{\"a\":[1 2]}",
      "{\"a\":[}",
      "{\"a\":{]}",
      "{\"a\":[1}}",
      "{\"a\":{\"b\":1]]",
      "{\"a\":1}x",
      "{\"a\":1}{}",
      "{'a':1}",
      "{a:1}",
      "{1:1}",
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":-}",
      "{\"a\":+1}",
      "{\"a\":1e}",
      "{\"a\":1e+}",
      "{\"a\":0x10}",
      "{\"a\":NaN}",
      "{\"a\":Infinity}",
      "{\"a\":tru}",
      "{\"a\":nul}",
      "{\"a\":\"open}",
      "{\"a\":\"raw\ttab\"}",
      "{\"a\":\"raw\nline\"}",
      "{\"a\":\"nul\0byte\"}"sv,
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\u12g4\"}",
      "{\"a\":\"\\ud800\\u\"}",
      "{\"a\":\"trailing\\",
      "{\"a\":1 /* comment */}",
      "\f{}",
      "{}\f",
      "null null",
      "nullx",
      "{\"a\":1}\xEF\xBB\xBF",
  };
  for (std::string_view text : invalid) {
    const JsonDocument document = ReadPostedDocument(text);
    // ASSERT ends the test at the first text that is not read as an object, so MemberCount is only
    // called on an object root.
    ASSERT_EQ(document.root().kind(), JsonDocument::Kind::kObject) << "text: " << text;
    EXPECT_EQ(document.root().MemberCount(), 0u) << "text: " << text;
  }
}

// The decoded text of the one member "s" of a posted object.
std::string DecodedString(std::string_view posted_string) {
  // The posted string body goes in raw between the quotes, so its escapes and bytes reach the
  // reader exactly as written in the table.
  const JsonDocument document = ReadPostedDocument("{\"s\":\"" + std::string(posted_string) + "\"}");
  // A marker that no case expects, so a failed read shows up as a mismatch.
  if (document.root().kind() != JsonDocument::Kind::kObject) return "<not decoded>";
  const std::optional<JsonDocument::Node> s = document.root().Find("s");
  // Find gives an empty optional when the key is absent.
  return s ? std::string(s->AsString()) : "<not decoded>";
}

// Each case gives the body of a JSON string and the exact bytes expected after decoding. Expected
// values are written as hex bytes, so the comparison covers the UTF-8 output byte for byte.
// Surrogate pairs combine whether their hex digits are upper or lower case.
TEST(JsonReaderTest, StringsResolveEscapesAndReplaceBrokenText) {
  struct Case {
    std::string_view posted;
    std::string_view decoded;
  };
  const Case cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u4E0A)", "A\xC3\xA9\xE4\xB8\x8A"},
      {R"(\u0000)", "\0"sv},
      {R"(\u2028)", "\xE2\x80\xA8"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      // Lone surrogates become U+FFFD; an escape after an unpaired high one is read on its own.
      {R"(\ud83d)", "\xEF\xBF\xBD"},
      {R"(\ude00)", "\xEF\xBF\xBD"},
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},
      {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Raw bytes: well-formed UTF-8 stays, every other byte becomes U+FFFD.
      {"\xE4\xB8\x8A\xF0\x9F\x98\x80\x7F", "\xE4\xB8\x8A\xF0\x9F\x98\x80\x7F"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodedString(c.posted), c.decoded) << "posted: " << c.posted;
}

// Each number is posted as the member n of an object and compared with the double expected.
// Overflow past the largest finite double gives null, so 1.7976931348623159e308 reads as null
// while 1.7976931348623157e308 is kept. Digits are taken in full before scaling, so a 1 followed
// by 400 zeros with e-400 reads as exactly 1.0.
TEST(JsonReaderTest, NumbersBecomeNearestDoubleOrNullBeyondRange) {
  struct Case {
    std::string posted;
    double expected;  // NaN stands for null
  };
  // NaN is only ever tested with std::isnan below, because NaN never compares equal, not even to
  // itself.
  const double null = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0e5", -0.0},
      {"3", 3.0},
      {"0.1", 0.1},
      {"1E2", 100.0},
      {"1e+2", 100.0},
      {"25e-1", 2.5},
      {"12345678901234567890", 12345678901234567890.0},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", null},
      {"1e400", null},
      {"-1e400", null},
      {"1" + std::string(400, '0'), null},
      {"1" + std::string(400, '0') + "e-400", 1.0},
      {"0.0000000000000000000001e-99999999999999999999", 0.0},
      // Too small for a double: a zero of the number's sign, not null.
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0." + std::string(400, '0') + "1", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("posted: " + c.posted);
    const JsonDocument document = ReadPostedDocument("{\"n\":" + c.posted + "}");
    ASSERT_EQ(document.root().kind(), JsonDocument::Kind::kObject);
    const std::optional<JsonDocument::Node> found = document.root().Find("n");
    ASSERT_TRUE(found.has_value());
    const JsonDocument::Node number = *found;
    // The null rows leave the loop here, before any equality check on a number.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(number.is_null());
      continue;
    }
    // An integer such as 3 is expected as kNumber, since there is no separate integer kind.
    ASSERT_EQ(number.kind(), JsonDocument::Kind::kNumber);  // integers too are doubles
    EXPECT_EQ(number.AsNumber(), c.expected);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared on its own to tell the
    // negative-zero rows from the positive ones.
    EXPECT_EQ(std::signbit(number.AsNumber()), std::signbit(c.expected));
  }
}

// Nesting `levels` deep in total, the top-level object included, alternating arrays and objects.
std::string NestedDocument(int levels) {
  // Level 1 is the outer object. Even levels open an array and odd levels open {"k":, and the
  // closers are written in reverse. With levels 3 the text is {"k":[{"k":1}]}, and with levels 1
  // it is {"k":1}.
  std::string text = "{\"k\":";
  for (int level = 2; level <= levels; ++level) text += level % 2 == 0 ? "[" : "{\"k\":";
  text += "1";
  for (int level = levels; level >= 2; --level) text += level % 2 == 0 ? "]" : "}";
  text += "}";
  return text;
}

// The nested text is already compact, with one key per object, so the deepest accepted document
// must come back unchanged. One more level makes the whole document read as {}.
TEST(JsonReaderTest, NestingOfTenThousandLevelsIsKeptAndDeeperIsRejected) {
  const std::string deepest_kept = NestedDocument(10000);
  EXPECT_EQ(Stored(deepest_kept), deepest_kept);
  EXPECT_EQ(Stored(NestedDocument(10001)), "{}");

  // Far beyond the limit, and unterminated: rejected without exhausting anything.
  EXPECT_EQ(Stored("{\"k\":" + std::string(1'000'000, '[')), "{}");
}

// The key "a" is posted twice, and the second one, an object, is kept. Keys are ordered by bytes,
// so the empty key comes first and "B" comes before "a".
TEST(JsonReaderTest, ObjectsHoldOneMemberPerKeyInByteOrder) {
  const JsonDocument document = ReadPostedDocument(R"({"b":1,"a":2,"B":3,"a":{"x":[true,null,"s"]},"":4})");
  const JsonDocument::Node root = document.root();
  // Five members are posted and four are kept, because the duplicate "a" counts once.
  ASSERT_EQ(root.MemberCount(), 4u);
  const std::string_view keys[] = {"", "B", "a", "b"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(root.MemberKey(i), keys[i]);
  EXPECT_FALSE(root.Find("c").has_value());
  const std::optional<JsonDocument::Node> a = root.Find("a");
  ASSERT_TRUE(a && a->kind() == JsonDocument::Kind::kObject) << "the last of the duplicates";
  const std::optional<JsonDocument::Node> x = a->Find("x");
  ASSERT_TRUE(x && x->kind() == JsonDocument::Kind::kArray);
  std::vector<JsonDocument::Kind> kinds;
  // NextElement takes the parent array and gives an empty optional after the last element, which
  // ends the loop.
  for (std::optional<JsonDocument::Node> element = x->FirstElement(); element; element = element->NextElement(*x))
    kinds.push_back(element->kind());
  EXPECT_EQ(kinds, (std::vector{JsonDocument::Kind::kBool, JsonDocument::Kind::kNull, JsonDocument::Kind::kString}));
}

// A posted document is bounded only by the form limits; its decoded form must stay a small
// multiple of its text, whatever its shape.
TEST(JsonReaderTest, DecodedDocumentHoldsAtMostSixTimesItsText) {
  // Builds head, then 100000 comma-separated copies of item, then tail. Each shape stresses one
  // kind of node: empty arrays, numbers, empty strings, empty objects, members, objects holding a
  // member, and escaped strings.
  auto repeated = [](std::string_view head, std::string_view item, std::string_view tail) {
    std::string text(head);
    for (int i = 0; i < 100000; ++i) text.append(i ? "," : "").append(item);
    return text.append(tail);
  };
  const std::string shapes[] = {
      repeated(R"({"a":[)", "[]", "]}"),
      repeated(R"({"a":[)", "0", "]}"),
      repeated(R"({"a":[)", R"("")", "]}"),
      repeated(R"({"a":[)", "{}", "]}"),
      repeated("{", R"("":0)", "}"),
      repeated(R"({"a":[)", R"({"":0})", "]}"),
      repeated(R"({"a":[)", R"("\u00e9\u00e9")", "]}"),
  };
  for (const std::string& text : shapes) {
    const JsonDocument document = ReadPostedDocument(text);
    ASSERT_EQ(document.root().kind(), JsonDocument::Kind::kObject) << text.substr(0, 20);
    ASSERT_GT(document.root().MemberCount(), 0u) << text.substr(0, 20);
    // Six times the text length is the ceiling. For the shortest item, "0" with its comma, that
    // allows twelve bytes of decoded form per element.
    EXPECT_LE(document.HeldBytes(), 6 * text.size()) << text.substr(0, 20);
  }
}

TEST(JsonReaderTest, WrittenTextReadsBackToTheSameText) {
  const std::string stored = Stored(
      R"({"s":"<\u2028>\u0007 \ud83d","n":[0.1,-0,1e21,1.2345e-7,123],"o":{"é":{"":null}}})");
  EXPECT_EQ(stored, R"({"n":[0.1,-0,1e+21,1.2345e-7,123],"o":{"é":{"":null}},)"
                    R"("s":"\u003c\u2028\u003e\u0007 )" "\xEF\xBF\xBD" R"("})");
  EXPECT_EQ(Stored(stored), stored);
}

}  // namespace
}  // namespace depot
