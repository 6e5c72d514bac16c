/*
 * Tests ParseMediaType and MediaTypeName on a table of texts, each paired with the lower-cased
 * type and parameter map it should give. Blanks around tokens are trimmed, parameter names are
 * lower-cased while values keep their case, and quoted values lose their quotes. Extended
 * charset'language'percent values and numbered continuations are assembled into one value, and
 * malformed text is refused.
 */
#include "http/media_type.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace depot {
namespace {

using Parameters = std::map<std::string, std::string, std::less<>>;

struct ParsedCase {
  std::string text;
  std::string type;
  Parameters parameters;
};

TEST(ParseMediaType, ReadsTypesAndParameters) {
  const ParsedCase cases[] = {
      {"text/plain", "text/plain", {}},
      {"Multipart/Form-Data; Boundary=AbC", "multipart/form-data", {{"boundary", "AbC"}}},
      {" text/html ; charset = \"utf-8\" ", "text/html", {{"charset", "utf-8"}}},
      {"text/plain;", "text/plain", {}},
      {"form-data; name=\"\"", "form-data", {{"name", ""}}},
      {"form-data; name=\"file\"; filename=\"a b;c.txt\"", "form-data", {{"name", "file"}, {"filename", "a b;c.txt"}}},
      // Unicode lower-casing of the type turns U+0130 into "i".
      {"mult\xC4\xB0part/form-data", "multipart/form-data", {}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseMediaType(c.text);
    // The ASSERT stops a case whose result failed before parsed-> reads it, and prints the failure
    // message.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->type, c.type) << c.text;
    EXPECT_EQ(parsed->parameters, c.parameters) << c.text;
  }
}

// Inside quotes a backslash is dropped only before characters such as `"`, `\` or `/`. Before an
// ordinary letter it stays, so `C:\dir\a.txt` keeps both backslashes and `\a\/b` gives `\a/b`.
TEST(ParseMediaType, BackslashEscapesOnlyTSpecialsInQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(form-data; filename="C:\dir\a.txt")", R"(C:\dir\a.txt)"},
      {R"(form-data; filename="say \"hi\".txt")", R"(say "hi".txt)"},
      {R"(form-data; filename="a\\b")", R"(a\b)"},
      {R"(form-data; filename="\a\/b")", R"(\a/b)"},
  };
  for (const auto& [text, file_name] : cases) {
    auto parsed = ParseMediaType(text);
    ASSERT_TRUE(parsed.ok()) << text;
    // Parameter returns a pointer that is null when the name is absent, so it is checked before
    // being dereferenced.
    ASSERT_NE(parsed->Parameter("filename"), nullptr) << text;
    EXPECT_EQ(*parsed->Parameter("filename"), file_name) << text;
  }
}

TEST(ParseMediaType, ExtendedValuesAndContinuations) {
  struct Case {
    std::string parameters;
    const char* title;  // null: no title parameter
  };
  // An extended title* in UTF-8 or US-ASCII replaces the plain title, whichever comes first in the
  // text. Pieces title*0, title*1 and so on are joined in order, and each piece may be extended or
  // quoted. A gap ends the value ("title*0=a; title*2=c" gives "a"), and a sequence that lacks
  // piece 0 yields no title at all.
  const Case cases[] = {
      {"title*=UTF-8''%E2%82%AC%20rates", "\xE2\x82\xAC rates"},
      {"title=plain; title*=utf-8'en'better", "better"},
      {"title*=US-ASCII''a%41; title=plain", "aA"},
      // Charsets other than UTF-8 and US-ASCII, and bad escapes, leave the plain value.
      {"title=plain; title*=iso-8859-1''%A3", "plain"},
      {"title=plain; title*=UTF-8''%G1", "plain"},
      {"title=plain; title*=no-quotes", "plain"},
      {"title*0=\"part one \"; title*1=two", "part one two"},
      {"title*0*=UTF-8''%E2%82%AC; title*1*=%20x; title*2=\" y\"", "\xE2\x82\xAC x y"},
      {"title*1=late", nullptr},
      {"title*0=a; title*2=c", "a"},
  };
  for (const auto& c : cases) {
    const std::string text = "form-data; " + c.parameters;
    auto parsed = ParseMediaType(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message;
    // Parameter is looked up by the lower-case name, which also finds values built from extended
    // or numbered pieces.
    const std::string* title = parsed->Parameter("title");
    if (c.title == nullptr) {
      EXPECT_EQ(title, nullptr) << text;
    } else {
      ASSERT_NE(title, nullptr) << text;
      EXPECT_EQ(*title, c.title) << text;
    }
  }
}

TEST(ParseMediaType, RefusesMalformedText) {
  // Refused here are empty or blank text and a missing type or subtype. So are a blank inside the
  // type, a non-ASCII byte in the type, and a parameter without "=", value or name. Unterminated
  // quotes, a CRLF inside quotes, an unquoted blank, repeated names differing only in case, a
  // repeated piece index and an empty parameter between semicolons are refused too. A single
  // trailing ";" is accepted, as the first test shows.
  const std::string cases[] = {
      "",
      "  ",
      "text/",
      "/plain",
      "text/plain extra",
      "text /plain",
      "t\xC3\xA9xt/plain",
      "form-data; name",
      "form-data; name=",
      "form-data; =x",
      "form-data; name=\"unterminated",
      "form-data; name=\"line\r\nbreak\"",
      "form-data; name=a b",
      "form-data; name=a; name=b",
      "form-data; Name=a; name=a",
      "form-data; title*0=a; title*0=b",
      "text/plain; ;",
      "text/plain;;",
  };
  for (const auto& text : cases) EXPECT_FALSE(ParseMediaType(text).ok()) << text;
}

// MediaTypeName returns only the lower-cased type. Parameter faults that ParseMediaType refuses do
// not affect it, but a blank after the slash or empty text gives "".
TEST(MediaTypeName, IgnoresParametersButNotABadType) {
  EXPECT_EQ(MediaTypeName("Application/X-WWW-Form-Urlencoded"), "application/x-www-form-urlencoded");
  EXPECT_EQ(MediaTypeName("application/x-www-form-urlencoded; charset"), "application/x-www-form-urlencoded");
  EXPECT_EQ(MediaTypeName("application/x-www-form-urlencoded; a=1; a=2"), "application/x-www-form-urlencoded");
  EXPECT_EQ(MediaTypeName("application/ x-www-form-urlencoded"), "");
  EXPECT_EQ(MediaTypeName(""), "");
}

}  // namespace
}  // namespace depot
