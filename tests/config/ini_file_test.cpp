/*
 * Tests ParseIniFile and the IniFile it gives: line syntax for sections, keys and values, quoted
 * keys, numbered "-" keys, quoted and continued values, byte order marks, the order of sections
 * and keys, the texts of failures, and Value's filling of %(name)s placeholders with its step and
 * size limits. Most cases go through ExpectValues, which parses one text and compares one raw
 * value.
 */
#include "config/ini_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace depot {
namespace {

// The value `key` of `section` reads as after parsing `text`; nullopt for a missing key.
struct ValueCase {
  // Shown by SCOPED_TRACE so a failing case can be told apart from the others in its table.
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  std::optional<std::string> value;
};

// The ASSERT macros return from this function, so a parse failure or a missing section stops the
// remaining cases of the table as well.
void ExpectValues(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<IniFile> file = ParseIniFile(c.text);
    ASSERT_TRUE(file.ok()) << file.error().message;
    const IniSection* section = file->Section(c.section);
    ASSERT_NE(section, nullptr);
    const std::string* raw = section->RawValue(c.key);
    // A case with no value expects RawValue to give null for the key.
    if (!c.value) {
      EXPECT_EQ(raw, nullptr);
      continue;
    }
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(*raw, *c.value);
  }
}

TEST(IniFile, LinesSectionsAndKeys) {
  // The first ":" or "=" splits key from value, and both are trimmed of blanks, no-break spaces
  // included. Keys before any header go to "DEFAULT", which other sections do not inherit; a
  // header name keeps its blanks and ends at its last "]"; a reopened section merges into the
  // first, and a repeated key keeps its last value. A UTF-8 or UTF-16 byte order mark at the start
  // is skipped and the rest read as bytes.
  ExpectValues({
      {"equals", "[s]\nk = v\n", "s", "k", "v"},
      {"colon", "[s]\nk: v", "s", "k", "v"},
      {"first delimiter splits", "[s]\nk = a:b=c\n", "s", "k", "a:b=c"},
      {"colon before equals", "[s]\nk:a=b\n", "s", "k", "a=b"},
      {"key trimmed", "[s]\n \t k \t = v\n", "s", "k", "v"},
      {"keys are case-sensitive", "[s]\nK = v\n", "s", "k", std::nullopt},
      {"before any header", "k = v\n[s]\n", "DEFAULT", "k", "v"},
      {"default not inherited", "k = v\n[s]\n", "s", "k", std::nullopt},
      {"explicit default header", "[DEFAULT]\nk = v\n", "DEFAULT", "k", "v"},
      {"header name kept exactly", "[ s ]\nk = v\n", " s ", "k", "v"},
      {"text after header ignored", "[s] ; note\nk = v\n", "s", "k", "v"},
      {"last bracket closes", "[a]b] x\nk = v\n", "a]b", "k", "v"},
      {"sections merge", "[s]\na = 1\n[t]\na = 2\n[s]\nb = 3\n", "s", "a", "1"},
      {"last occurrence wins", "[s]\nk = 1\nk = 2\n", "s", "k", "2"},
      {"comments and blank lines", "# k = 1\n  ; k = 2\n\n \t \n[s]\n#k=3\n", "s", "k", std::nullopt},
      {"CR LF ends", "[s]\r\nk = v\r\n\r\nj = w\r\n", "s", "j", "w"},
      {"UTF-8 mark", "\xEF\xBB\xBF[s]\nk = v\n", "s", "k", "v"},
      {"UTF-16 BE mark", "\xFE\xFF[s]\nk = v\n", "s", "k", "v"},
      {"UTF-16 LE mark", "\xFF\xFEk = v\n", "DEFAULT", "k", "v"},
      {"UTF-8 passes through", "[s]\nk = \xE4\xB8\x8A\xE4\xBC\xA0\n", "s", "k", "\xE4\xB8\x8A\xE4\xBC\xA0"},
      {"no-break spaces trimmed", "[s]\nk =\xC2\xA0v\xC2\xA0\n", "s", "k", "v"},
  });
}

TEST(IniFile, QuotedAndNumberedKeys) {
  // Double quotes, backquotes or triple quotes around a key keep delimiters and blanks, and text
  // between the closing quote and the delimiter is ignored. Each "-" key becomes "#1", "#2" and so
  // on, counted per section; the count goes on when a section is reopened, so the second dash of
  // [s] is "#2" though a [t] came between.
  ExpectValues({
      {"double quotes keep delimiters", "[s]\n\"a=b:c\" = v\n", "s", "a=b:c", "v"},
      {"double quotes keep blanks", "[s]\n\" k \" = v\n", "s", " k ", "v"},
      {"backquotes", "[s]\n`a:b` : v\n", "s", "a:b", "v"},
      {"triple quotes hold a quote", "[s]\n\"\"\"a\"b\"\"\" = v\n", "s", "a\"b", "v"},
      {"delimiter after closing quote", "[s]\n\"k\" junk = v\n", "s", "k", "v"},
      {"first dash", "[s]\n- = a\n- = b\n", "s", "#1", "a"},
      {"second dash", "[s]\n- = a\n- = b\n", "s", "#2", "b"},
      {"dash count per section", "[s]\n- = a\n[t]\n- = c\n", "t", "#1", "c"},
      {"dash count survives merging", "[s]\n- = a\n[t]\n[s]\n- = d\n", "s", "#2", "d"},
  });
}

TEST(IniFile, ValueRules) {
  // "#" and ";" cut a value even inside a link or plain quotes. A pair of double or single quotes
  // around the whole value is stripped, but only when no further quote mark lies inside.
  // Backquotes and triple quotes protect the text, end at the last closing mark and may span
  // lines. A trailing backslash joins the next line with its leading blanks trimmed, as "a \", "
  // b \", " c" gives "a b c"; the joined value keeps its comment text, and a blank line ends the
  // joining.
  ExpectValues({
      {"empty", "[s]\nk =\n", "s", "k", ""},
      {"only a comment", "[s]\nk = # note\n", "s", "k", ""},
      {"hash cuts", "[s]\nk = http://h/p#frag\n", "s", "k", "http://h/p"},
      {"semicolon cuts", "[s]\nk = 8080 ; port\n", "s", "k", "8080"},
      {"quotes do not protect a comment", "[s]\nk = \"a#b\"\n", "s", "k", "\"a"},
      {"double quotes stripped", "[s]\nk = \"a b\"\n", "s", "k", "a b"},
      {"single quotes stripped", "[s]\nk = 'a'\n", "s", "k", "a"},
      {"empty quotes", "[s]\nk = \"\"\n", "s", "k", ""},
      {"inner quote keeps quotes", "[s]\nk = \"a\"b\"\n", "s", "k", "\"a\"b\""},
      {"mixed quotes kept", "[s]\nk = \"a'\n", "s", "k", "\"a'"},
      {"lone quote kept", "[s]\nk = \"\n", "s", "k", "\""},
      {"backquotes protect", "[s]\nk = `http://h/p#f;g` tail\n", "s", "k", "http://h/p#f;g"},
      {"backquotes to the last one", "[s]\nk = `a`b` c\n", "s", "k", "a`b"},
      {"triple quotes protect", "[s]\nk = \"\"\"a \"b\" #c\"\"\" ; x\n", "s", "k", "a \"b\" #c"},
      {"multi-line triple quotes", "[s]\nk = \"\"\"one\n  two\nthree\"\"\" tail\nj = 1\n", "s", "k",
       "one\n  two\nthree"},
      {"line after multi-line value", "[s]\nk = \"\"\"one\ntwo\"\"\"\nj = 1\n", "s", "j", "1"},
      {"multi-line backquotes keep CR LF", "[s]\r\nk = `a\r\n  b`\r\n", "s", "k", "a\r\n  b"},
      {"multi-line from a bare quote", "[s]\nk = `\nx\n`\n", "s", "k", "\nx\n"},
      {"continuation", "[s]\nk = a \\\n   b \\\n c  \nj = 1\n", "s", "k", "a b c"},
      {"continued line consumed", "[s]\nk = a\\\nj = 1\n", "s", "k", "aj = 1"},
      {"continuation stops at blank line", "[s]\nk = a\\\n\nj = 1\n", "s", "j", "1"},
      {"joined value keeps comments", "[s]\nk = a\\\n b # c\n", "s", "k", "ab # c"},
      {"continuation at end of file", "[s]\nk = a\\", "s", "k", "a"},
  });
}

TEST(IniFile, SectionsListedOnceInOrderWithKeysInFirstOrder) {
  // Sections are listed once, in order of first appearance, with DEFAULT first even when empty; a
  // merged section keeps its keys in first-appearance order while holding the latest value, so a
  // stays ahead of b with value 3. Section lookup is case-sensitive.
  Result<IniFile> file = ParseIniFile("[s]\na = 1\n[t]\n[s]\nb = 2\na = 3\n");
  ASSERT_TRUE(file.ok());
  std::vector<std::string> sections;
  for (const auto& section : file->sections()) sections.push_back(section.name());
  EXPECT_EQ(sections, (std::vector<std::string>{"DEFAULT", "s", "t"}));
  const auto& keys = file->Section("s")->keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].name, "a");
  EXPECT_EQ(keys[0].value, "3");
  EXPECT_EQ(keys[1].name, "b");
  EXPECT_EQ(file->Section("S"), nullptr);
}

TEST(IniFile, FailureTexts) {
  struct FailureCase {
    std::string text;
    std::string message;
  };
  // Line-based messages quote the offending line with its line end as written. For an unclosed
  // multi-line value the message shows the opening line and then whatever followed it, which is ""
  // when input ends. A bad line fails the whole parse even after good lines.
  const FailureCase cases[] = {
      {"[s\n", "unclosed section: [s\n"},
      {"  [s\r\n", "unclosed section: [s\r\n"},
      {"[s", "unclosed section: [s"},
      {"[]\n", "empty section name"},
      {"[] x\n", "empty section name"},
      {"[app]\n  HttpPort\n", "key-value delimiter not found: HttpPort\n"},
      {"HttpPort", "key-value delimiter not found: HttpPort"},
      {"\"k\" v\n", "key-value delimiter not found: \"k\" v\n"},
      {"= v\n", "empty key name: = v\n"},
      {" : v\r\n", "empty key name: : v\r\n"},
      {"\"k = v\n", "missing closing key quote: \"k = v\n"},
      {"`k = v\n", "missing closing key quote: `k = v\n"},
      {"\"\"\"k\" = v\n", "missing closing key quote: \"\"\"k\" = v\n"},
      {"\"\" = v\n", "error creating new key: empty key name"},
      {"`` = v\n", "error creating new key: empty key name"},
      {"k = `abc\ndef\n", "missing closing key quote from \"`abc\\n\" to \"\""},
      {"k = \"\"\"abc\n\tdef", R"(missing closing key quote from "\"\"\"abc\n" to "\tdef")"},
      {"k = `a\r\n", R"(missing closing key quote from "`a\r\n" to "")"},
      {"[ok]\na = 1\nbroken\nb = 2\n", "key-value delimiter not found: broken\n"},
  };
  for (const auto& c : cases) {
    Result<IniFile> file = ParseIniFile(c.text);
    ASSERT_FALSE(file.ok()) << c.text;
    EXPECT_EQ(file.error().message, c.message) << c.text;
  }
}

// The filled value of `key` in [s] of `text`.
std::optional<std::string> Filled(const std::string& text, const char* key) {
  Result<IniFile> file = ParseIniFile(text);
  // Folds a parse failure into the returned text so a case shows the message when the comparison
  // fails.
  if (!file.ok()) return "parse failure: " + file.error().message;
  return file->Value("s", key);
}

TEST(IniFileValue, FillsPlaceholders) {
  struct FillCase {
    const char* name;
    std::string text;
    const char* key;
    std::optional<std::string> value;
  };
  // A placeholder is looked up in [s] first and then in DEFAULT, except one naming the key being
  // filled, which goes to DEFAULT only. Every copy is replaced and the filled text searched again;
  // at the first name found nowhere filling stops, leaving that placeholder and all later ones as
  // written. Only %(name)s with a non-empty name counts.
  const FillCase cases[] = {
      {"from the default section", "host = d\n[s]\nurl = %(host)s/files\n", "url", "d/files"},
      {"same section first", "host = d\n[s]\nhost = s\nurl = %(host)s/files\n", "url", "s/files"},
      {"own name goes to the default", "url = base\n[s]\nurl = %(url)s/x\n", "url", "base/x"},
      {"own name missing from the default", "[s]\nurl = %(url)s/x\n", "url", "%(url)s/x"},
      {"every copy replaced", "[s]\na = 1\nk = %(a)s-%(a)s\n", "k", "1-1"},
      {"filled text searched again", "[s]\na = %(b)s!\nb = z\nk = <%(a)s>\n", "k", "<z!>"},
      {"unknown name stops", "[s]\na = 1\nk = %(zz)s %(a)s\n", "k", "%(zz)s %(a)s"},
      {"unknown after known", "[s]\na = 1\nk = %(a)s %(zz)s\n", "k", "1 %(zz)s"},
      {"not placeholders", "[s]\na = 1\nk = %()s %(a)x %(a\n", "k", "%()s %(a)x %(a"},
      {"plain value", "[s]\nk = 100%\n", "k", "100%"},
      {"missing key", "[s]\nk = 1\n", "j", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Filled(c.text, c.key), c.value) << c.name;

  // Filling happens only in Value: RawValue still shows the placeholder, and a section that does
  // not exist gives nullopt.
  Result<IniFile> file = ParseIniFile("[s]\nk = %(j)s\nj = 1\n");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file->Section("s")->RawValue("k"), "%(j)s");  // raw values stay as written
  EXPECT_EQ(file->Value("t", "k"), std::nullopt);
}

TEST(IniFileValue, StopsAfterNinetyNineSteps) {
  // Each step replaces the placeholder by the default's value, which brings it back.
  std::optional<std::string> value = Filled("u = %(u)s/y\n[s]\nu = %(u)s/x\n", "u");
  // Each step swaps %(u)s for "%(u)s/y", so after the 99 steps the text holds the placeholder, 99
  // copies of "/y", and the "/x" of [s].
  std::string expected = "%(u)s";
  for (int i = 0; i < 99; ++i) expected += "/y";
  EXPECT_EQ(value, expected + "/x");
}

TEST(IniFileValue, StopsBeforeADoublingValueExhaustsMemory) {
  // Every step doubles the text, so without a limit it would grow without end; the checks hold the
  // result between 2^18 and 2^20 bytes and show that it still starts with an unfilled placeholder.
  std::optional<std::string> value = Filled("a = %(a)s%(a)s\n[s]\nk = [%(a)s]\n", "k");
  ASSERT_TRUE(value.has_value());
  EXPECT_LE(value->size(), std::size_t{1} << 20);
  EXPECT_GT(value->size(), std::size_t{1} << 18);  // it did fill for a good many steps
  EXPECT_TRUE(value->starts_with("[%(a)s%(a)s")) << value->substr(0, 20);
}

}  // namespace
}  // namespace depot
