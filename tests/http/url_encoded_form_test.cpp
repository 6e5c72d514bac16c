#include "http/url_encoded_form.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace depot {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseUrlEncoded, DecodesPairsInOrder) {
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

}  // namespace
}  // namespace depot
