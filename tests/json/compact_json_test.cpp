/*
 * Tests CompactJson and AppendCompactJson, which write a JsonValue as JSON with no whitespace.
 * Strings are escaped byte by byte with invalid UTF-8 replaced, object keys are written in byte
 * order, integers are exact, and non-finite doubles become null. Doubles get a short decimal that
 * reads back to the same bits, in plain notation from 1e-6 up to 1e21 and exponent form outside
 * that. The last test checks doubles against from_chars and printf over a seeded random sample
 * plus edge values, rather than against fixed strings.
 */
#include "json/compact_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace depot {
namespace {

using namespace std::string_view_literals;

// Takes the value by value, so callers can pass temporaries or moved values.
std::string Written(JsonValue value) { return CompactJson(value); }

TEST(CompactJsonTest, StringsAreEscapedByTheByteRules) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01|\x1b|\x1f|\0"sv, R"("\u0001|\u001b|\u001f|\u0000")"},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"/ and \x7f stay raw", "\"/ and \x7f stay raw\""},
      {"上传成功!", "\"上传成功!\""},
      {"\xF0\x9F\x98\x80 four bytes", "\"\xF0\x9F\x98\x80 four bytes\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"\xE2\x80\xA7 is not a separator", "\"\xE2\x80\xA7 is not a separator\""},
      // One replacement per byte that is not part of a well-formed sequence.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},
      {"end\xC3", R"("end\ufffd")"},
      {"\xE4\xB8", R"("\ufffd\ufffd")"},
      {"\xE2\x28\xA1", R"("\ufffd(\ufffd")"},
      {"\xC0\xAF overlong", R"("\ufffd\ufffd overlong")"},
      {"\xE0\x80\xAF overlong", R"("\ufffd\ufffd\ufffd overlong")"},
      {"\xED\xA0\x80 surrogate", R"("\ufffd\ufffd\ufffd surrogate")"},
      {"\xF4\x90\x80\x80 too high", R"("\ufffd\ufffd\ufffd\ufffd too high")"},
      {"\xF5\x80", R"("\ufffd\ufffd")"},
      {"\xE4\xB8\xE4\xB8\x8A", "\"\\ufffd\\ufffd\xE4\xB8\x8A\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Written(JsonValue(c.text)), c.json) << "text: " << c.text;
    // Keys follow the same rules.
    JsonValue::Object object;
    // The key goes through the same escaping, so the single-key object must wrap the same JSON
    // string.
    object.emplace(std::string(c.text), JsonValue(1));
    EXPECT_EQ(Written(JsonValue(std::move(object))), "{" + std::string(c.json) + ":1}");
  }
}

// Plain bytes are skipped in blocks, so a byte that needs escaping must be found wherever it
// falls within a block.
TEST(CompactJsonTest, EveryEscapedByteIsFoundAtEveryPositionOfALongString) {
  std::vector<std::string> specials = {"\"", "\\", "<", ">", "&", "\xFF", "\xE2\x80\xA8"};
  // Adds every control byte from 0 through 0x1f to the quote, backslash, markup, invalid and
  // separator cases.
  for (char byte = 0; byte < 0x20; ++byte) specials.emplace_back(1, byte);
  const std::string filler(24, 'x');
  for (const std::string& special : specials) {
    const std::string alone = Written(JsonValue(special));
    // Stripping the surrounding quotes leaves the escape alone, and the assert confirms that every
    // special really is changed.
    const std::string escaped = alone.substr(1, alone.size() - 2);
    ASSERT_NE(escaped, special);
    // Positions 0 through 24 put the special before, inside and after the filler run, so it must
    // be caught at every offset.
    for (std::size_t position = 0; position <= filler.size(); ++position) {
      const std::string text = filler.substr(0, position) + special + filler.substr(position);
      EXPECT_EQ(Written(JsonValue(text)),
                "\"" + filler.substr(0, position) + escaped + filler.substr(position) + "\"")
          << "escaped " << escaped << " at " << position;
    }
  }
}

TEST(CompactJsonTest, ObjectKeysAreInByteOrderAtEveryLevel) {
  JsonValue::Object inner;
  inner.emplace("path_url", "u");
  inner.emplace("path", "p");
  inner.emplace("\xC3\xA9", 1);  // bytes above ASCII sort last
  JsonValue::Object outer;
  outer.emplace("b", 1);
  outer.emplace("a", 2);
  outer.emplace("B", 3);
  outer.emplace("data", std::move(inner));
  // Keys sort by raw bytes: "B" (0x42) comes before "a" and "b", "path" precedes "path_url" as its
  // prefix, and the key whose first byte is above 0x7f comes last.
  EXPECT_EQ(Written(JsonValue(std::move(outer))),
            "{\"B\":3,\"a\":2,\"b\":1,\"data\":{\"path\":\"p\",\"path_url\":\"u\",\"\xC3\xA9\":1}}");

  JsonValue::Object envelope;
  envelope.emplace("msg", "上传失败!");
  envelope.emplace("data", JsonValue::EmptyObject());
  envelope.emplace("code", -1);
  // The order of insertion does not matter: code, data and msg come out sorted.
  EXPECT_EQ(Written(JsonValue(std::move(envelope))), R"({"code":-1,"data":{},"msg":"上传失败!"})");
}

TEST(CompactJsonTest, ScalarsAndContainers) {
  EXPECT_EQ(Written(JsonValue()), "null");
  EXPECT_EQ(Written(JsonValue(true)), "true");
  EXPECT_EQ(Written(JsonValue(false)), "false");
  EXPECT_EQ(Written(JsonValue(0)), "0");
  EXPECT_EQ(Written(JsonValue(-1)), "-1");
  // The extremes of int64 are written exactly, which rules out passing integers through a double.
  EXPECT_EQ(Written(JsonValue(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Written(JsonValue(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(Written(JsonValue::EmptyObject()), "{}");
  EXPECT_EQ(Written(JsonValue::EmptyArray()), "[]");

  JsonValue::Array array;
  array.emplace_back(1);
  array.emplace_back("x");
  array.emplace_back(JsonValue::EmptyArray());
  array.emplace_back(JsonValue::EmptyObject());
  array.emplace_back();
  array.emplace_back(2.5);
  EXPECT_EQ(Written(JsonValue(std::move(array))), R"([1,"x",[],{},null,2.5])");
}

TEST(CompactJsonTest, AppendKeepsWhatTheBufferHolds) {
  std::string out = "prefix:";
  AppendCompactJson(JsonValue("<"), out);
  AppendCompactJson(JsonValue(1.5), out);
  EXPECT_EQ(out, R"(prefix:"\u003c"1.5)");
}

TEST(CompactJsonTest, DoublesUseShortestDigitsAndSwitchNotationAtTheBounds) {
  struct Case {
    double value;
    std::string_view json;
  };
  // Large plain numbers pad the shortest digits with zeros, as in 123456789012345680000, and
  // positive exponents carry "+". The literal 9007199254740993.0 is the double 2^53, so it prints
  // as ...992, and -0.0 keeps its sign.
  const Case cases[] = {
      {1.0, "1"},
      {1e2, "100"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {0.00000012345, "1.2345e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1.5e300, "1.5e+300"},
      {-1.5e-300, "-1.5e-300"},
      {0.0, "0"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(JsonValue(c.value)), c.json) << "value " << c.value;
}

// NaN and the infinities have no JSON form; they must still leave valid JSON behind.
TEST(CompactJsonTest, NonFiniteDoublesAreWrittenAsNull) {
  JsonValue::Array array;
  array.emplace_back(std::numeric_limits<double>::quiet_NaN());
  array.emplace_back(std::numeric_limits<double>::infinity());
  array.emplace_back(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(Written(JsonValue(std::move(array))), "[null,null,null]");
}

TEST(CompactJsonTest, DeepNestingIsWrittenWithoutRecursion) {
  // Far deeper than any call stack would survive if each level were a frame.
  constexpr int kDepth = 200000;
  // Odd levels wrap the value in {"k": ...} and even levels in [...], starting from []. The
  // expected text repeats the same parity from the outermost level inward.
  JsonValue value = JsonValue::EmptyArray();
  for (int level = 1; level < kDepth; ++level) {
    if (level % 2 == 0) {
      JsonValue::Array array;
      array.push_back(std::move(value));
      value = JsonValue(std::move(array));
    } else {
      JsonValue::Object object;
      object.emplace("k", std::move(value));
      value = JsonValue(std::move(object));
    }
  }
  std::string expected;
  for (int level = kDepth - 1; level >= 1; --level) expected += level % 2 == 0 ? "[" : "{\"k\":";
  expected += "[]";
  for (int level = 1; level < kDepth; ++level) expected += level % 2 == 0 ? "]" : "}";
  EXPECT_EQ(Written(std::move(value)), expected);
}

// The writer's number text, checked against from_chars and printf rather than against itself.
struct DecimalForm {
  std::string digits;  // significant digits, no leading or trailing zeros
  int exponent = 0;    // decimal exponent of the first digit
};

// Reduces a written number to its significant digits and the exponent of its first digit, so
// different notations of one value compare equal. For "0.0012", all_digits is "00012", first is 3
// and integer_digits is 1, giving exponent 1-1-3 = -3 and digits "12". "1.2e-3" gives 1-1-0-3 = -3
// as well.
DecimalForm SignificantDigitsOf(std::string_view text) {
  DecimalForm form;
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  int explicit_exponent = 0;
  if (const auto e = text.find('e'); e != std::string_view::npos) {
    std::string_view exponent_text = text.substr(e + 1);
    if (!exponent_text.empty() && exponent_text[0] == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), explicit_exponent);
    text = text.substr(0, e);
  }
  const auto point = text.find('.');
  const int integer_digits = static_cast<int>(point == std::string_view::npos ? text.size() : point);
  std::string all_digits;
  for (char c : text)
    if (c != '.') all_digits += c;
  const auto first = all_digits.find_first_not_of('0');
  // For "0" or "-0", no digit is nonzero, so digits stays empty and exponent stays 0.
  if (first == std::string::npos) return form;
  form.digits = all_digits.substr(first, all_digits.find_last_not_of('0') - first + 1);
  form.exponent = integer_digits - 1 - static_cast<int>(first) + explicit_exponent;
  return form;
}

// Starts as NaN, so text from_chars cannot read gives a value equal to nothing.
double ParsedBack(const std::string& text) {
  double value = std::numeric_limits<double>::quiet_NaN();
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::vector<double> VariedDoubles() {
  // The fixed seed makes the sample identical on every run.
  std::mt19937_64 random(20240601);
  // Edge values: both notation switch points and their neighbours, the largest finite, smallest
  // normal and smallest subnormal doubles, 2^53, and values with long binary expansions.
  std::vector<double> values = {
      1e21, std::nextafter(1e21, 0.0), 1e-6, std::nextafter(1e-6, 0.0), std::nextafter(1e-6, 1.0),
      std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
      std::numeric_limits<double>::denorm_min(), 9007199254740992.0, 0.1, 1.0 / 3.0};
  for (int i = 0; i < 250; ++i) {  // any finite bit pattern: mostly huge or tiny magnitudes
    const double value = std::bit_cast<double>(random());
    if (std::isfinite(value)) values.push_back(value);
  }
  for (int i = 0; i < 250; ++i) {  // short decimals around the plain/exponent switch
    // % binds tighter than >>, so a value below 10^15 is shifted right by 0 to 49 bits, giving
    // from about 15 digits down to one. The +1 below avoids zero, and the exponent runs from -30
    // to 29.
    const std::uint64_t mantissa = random() % 1'000'000'000'000'000ULL >> (random() % 50);
    const int exponent = static_cast<int>(random() % 60) - 30;
    const std::string text = std::to_string(mantissa + 1) + "e" + std::to_string(exponent);
    values.push_back(ParsedBack(text) * (random() % 2 ? 1 : -1));
  }
  // Every 13th power of two, from 2^-1074 upward to at most 2^1023.
  for (int power = -1074; power <= 1023; power += 13) values.push_back(std::ldexp(1.0, power));
  return values;
}

TEST(CompactJsonTest, DoubleTextRoundTripsIsShortestAndMatchesPrintfDigits) {
  const std::regex plain(R"(-?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?)");
  const std::regex exponent_form(R"(-?[1-9](\.[0-9]*[1-9])?e[+-][1-9][0-9]*)");
  for (const double value : VariedDoubles()) {
    const std::string text = Written(JsonValue(value));
    SCOPED_TRACE("value " + std::to_string(value) + " written " + text);

    const double back = ParsedBack(text);
    // Bit patterns are compared so that 0 and -0 are told apart, which == would not do.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value));

    const double magnitude = std::fabs(value);
    // The plain regex forbids leading zeros and trailing fractional zeros. The exponent regex
    // needs one nonzero leading digit and a signed exponent with no leading zero.
    const bool wants_plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    EXPECT_TRUE(std::regex_match(text, wants_plain ? plain : exponent_form));

    // No decimal with one digit fewer reads back as the value: the two such decimals that
    // bracket it are the only candidates.
    const DecimalForm form = SignificantDigitsOf(text);
    const int count = static_cast<int>(form.digits.size());
    if (count > 1) {
      // For digits "12345" at exponent -7, the candidates are 1234e-10 and 1235e-10, that is
      // 1.234e-7 and 1.235e-7.
      const std::uint64_t truncated = std::stoull(form.digits.substr(0, count - 1));
      const std::string sign = value < 0 ? "-" : "";
      for (const std::uint64_t candidate : {truncated, truncated + 1}) {
        const std::string shorter =
            sign + std::to_string(candidate) + "e" + std::to_string(form.exponent - (count - 2));
        EXPECT_NE(ParsedBack(shorter), value) << "shorter form " << shorter;
      }
    }

    // printf rounds correctly to a given digit count; where its text of that count reads back
    // as the value, the writer must have picked the same digits.
    char printed[64];
    // "%.*e" with count-1 decimals prints exactly count significant digits, in exponent form.
    std::snprintf(printed, sizeof printed, "%.*e", count - 1, value);
    if (ParsedBack(printed) == value) {
      const DecimalForm expected = SignificantDigitsOf(printed);
      EXPECT_EQ(form.digits, expected.digits) << "printf " << printed;
      EXPECT_EQ(form.exponent, expected.exponent) << "printf " << printed;
    }
  }
}

}  // namespace
}  // namespace depot
