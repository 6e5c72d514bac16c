/*
 * Tests ParseUrlEncoded, which splits a form body on "&" into decoded name/value pairs in order
 * and reports the first error found. It then checks FindUrlEncodedValue and FirstUrlEncodedError
 * against the parsed pairs over a set of texts and names, so those shortcuts must answer exactly
 * as the full parse does.
 */
#include "http/url_encoded_form.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace depot {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseUrlEncoded, DecodesPairsInOrder) {
  // Empty segments between "&" are skipped, a segment without "=" becomes a name with an empty
  // value, and only the first "=" splits. "+" decodes to a blank, and hex escapes decode in either
  // case.
  const std::pair<std::string, Pairs> cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"x+y=%2F%2f+z", {{"x y", "// z"}}},
      {"&&a=&=v&k&", {{"a", ""}, {"", "v"}, {"k", ""}}},
      {"eq=a=b", {{"eq", "a=b"}}},
      {"%E2%82%AC=%e2%82%ac", {{"\xE2\x82\xAC", "\xE2\x82\xAC"}}},
  };
  for (const auto& [text, pairs] : cases) {
    UrlEncodedPairs parsed = ParseUrlEncoded(text);
    EXPECT_EQ(parsed.pairs, pairs) << text;
    EXPECT_FALSE(parsed.error.has_value()) << text;
  }
}

TEST(ParseUrlEncoded, DropsBadPairsAndKeepsTheFirstError) {
  struct Case {
    std::string text;
    Pairs pairs;
    std::string error;
  };
  // A pair holding a semicolon or a bad escape is dropped whole, while later pairs are kept. The
  // message quotes the bad escape as written, including one cut short by the end of the text, such
  // as "%4".
  const Case cases[] = {
      {"a=1;b=2&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
      {"a=%zz&b=2", {{"b", "2"}}, R"(invalid URL escape "%zz")"},
      {"a=1&b=%4", {{"a", "1"}}, R"(invalid URL escape "%4")"},
      {"%=1&c=3", {{"c", "3"}}, R"(invalid URL escape "%")"},
      // The first dropped pair names the error, whatever comes after it.
      {"a=%G0&b=;&c=3", {{"c", "3"}}, R"(invalid URL escape "%G0")"},
      {"b=;&a=%G0&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    UrlEncodedPairs parsed = ParseUrlEncoded(c.text);
    EXPECT_EQ(parsed.pairs, c.pairs) << c.text;
    ASSERT_TRUE(parsed.error.has_value()) << c.text;
    EXPECT_EQ(parsed.error->message, c.error) << c.text;
  }
}

// The questions a form asks of a body, answered without building its pairs, give what the pairs
// would: the first good value of a name, and the first error.
TEST(FindUrlEncodedValue, AgreesWithTheParsedPairs) {
  // The expected value is that of the first parsed pair with the name, or none. Names match after
  // decoding, so "%61" answers "a" and "a%3D" answers "a=".
  const std::string texts[] = {
      "", "a=1&b=2&a=3", "x+y=%2F%2f+z", "&&a=&=v&k&", "eq=a=b", "%E2%82%AC=%e2%82%ac", "a=1;b=2&c=3&a=4",
      "a=%zz&b=2&a=5", "a=1&b=%4", "%=1&c=3", "a=%G0&b=;&c=3", "b=;&a=%G0&c=3", "%61=x&a=y", "a%3D=1&a==2",
  };
  const std::string names[] = {"a", "b", "c", "k", "", "x y", "eq", "\xE2\x82\xAC", "a=", "missing"};
  for (const std::string& text : texts) {
    const UrlEncodedPairs parsed = ParseUrlEncoded(text);
    for (const std::string& name : names) {
      std::optional<std::string> expected;
      for (const auto& [key, value] : parsed.pairs) {
        if (key == name) {
          expected = value;
          break;
        }
      }
      EXPECT_EQ(FindUrlEncodedValue(text, name), expected) << text << " name " << name;
    }
    const std::optional<Failure> error = FirstUrlEncodedError(text);
    ASSERT_EQ(error.has_value(), parsed.error.has_value()) << text;
    if (error) {
      EXPECT_EQ(error->message, parsed.error->message) << text;
    }
  }
  EXPECT_EQ(FindUrlEncodedValue("%61=x&a=y", "a"), "x") << "names are compared decoded";
}

}  // namespace
}  // namespace depot
