/*
 * Tests FormatDuration, AppendDuration and ParseDuration on signed 64-bit nanosecond counts: the
 * unit chosen for output and its exact fraction digits, the accepted and rejected input syntax,
 * truncation of fractions below a nanosecond, the limits at both ends of the int64 range, and that
 * formatting then parsing returns the value it started from.
 */
#include "base/duration_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace depot {
namespace {

// Unit sizes in nanoseconds, matching the suffixes ns, us, ms, s, m and h.
constexpr std::int64_t kMicro = 1'000;
constexpr std::int64_t kMilli = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct FormatCase {
  std::int64_t nanoseconds;
  const char* text;
};

TEST(FormatDuration, PicksUnitAndKeepsEveryNanosecond) {
  // Below a minute one unit is used with as many fraction digits as needed (1001 gives "1.001µs");
  // from a minute on, hours and minutes are whole and only seconds carry a fraction, as kMinute
  // plus 500 ms gives "1m0.5s". kMin's magnitude is one more than kMax, so its text ends in 808
  // where kMax's ends in 807.
  const FormatCase cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1 * kMicro, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1001, "1.001\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1 * kMilli, "1ms"},
      {1'500'000, "1.5ms"},
      {1'000'001, "1.000001ms"},
      {999'999'999, "999.999999ms"},
      {1 * kSecond, "1s"},
      {4'250'000'000, "4.25s"},
      {kSecond + 1, "1.000000001s"},
      {59 * kSecond, "59s"},
      {kMinute, "1m0s"},
      {2 * kMinute, "2m0s"},
      {kMinute + 500 * kMilli, "1m0.5s"},
      {kHour, "1h0m0s"},
      {kHour + 2 * kMinute + 3'500'000'000, "1h2m3.5s"},
      {100 * kHour, "100h0m0s"},
      {-1, "-1ns"},
      {-1500, "-1.5\u00b5s"},
      {-(2 * kMinute), "-2m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.nanoseconds), c.text) << c.nanoseconds;
}

TEST(FormatDuration, AppendAddsTheSameTextAfterExistingBytes) {
  std::string line = "took ";
  AppendDuration(line, 1'500'000);
  // The second call writes directly after the first call's text, with no separator.
  AppendDuration(line, kMin);
  EXPECT_EQ(line, "took 1.5ms-2562047h47m16.854775808s");
}

struct ParseCase {
  const char* text;
  std::optional<std::int64_t> nanoseconds;
};

TEST(ParseDuration, AcceptsSignedSequencesOfNumbersWithUnits) {
  // Only a bare zero, signed or not, may go without a unit; the other cases show that unit groups
  // add up, may repeat and may come in any order, and that a leading sign applies to the whole
  // sum.
  const ParseCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5ns", 5},
      {"7us", 7 * kMicro},
      {"7\u00b5s", 7 * kMicro},  // micro sign
      {"7\u03bcs", 7 * kMicro},  // Greek small mu
      {"300ms", 300 * kMilli},
      {"4s", 4 * kSecond},
      {"1m", kMinute},
      {"2h", 2 * kHour},
      {"1m30s", kMinute + 30 * kSecond},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMilli + 5 * kMicro + 6},
      {"1s1s", 2 * kSecond},  // units may repeat and come in any order
      {"1ms1h", kHour + kMilli},
      {"+5s", 5 * kSecond},
      {"-1s", -kSecond},
      {"-1m30s", -(kMinute + 30 * kSecond)},
      {"0010s", 10 * kSecond},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.nanoseconds) << c.text;
}

TEST(ParseDuration, FractionsAreExactAndTruncatedToTheNanosecond) {
  // A fraction is applied exactly and then truncated: "0.0000000001h" is 0.0000000001 times 3.6e12
  // ns, exactly 360 ns, and "1.5ns" keeps 1.
  const ParseCase cases[] = {
      {"1.5h", kHour + 30 * kMinute},
      {"1.5s", 1'500'000'000},
      {".5s", 500 * kMilli},
      {"1.s", kSecond},
      {"0.1s", 100 * kMilli},
      {"0.3s", 300 * kMilli},
      {"1.000000001s", kSecond + 1},
      {"1.0000000019s", kSecond + 1},  // below a nanosecond: dropped, not rounded
      {"0.333333333333s", 333'333'333},
      {"0.1h", 6 * kMinute},
      {"0.0000000001h", 360},
      {"1.5ns", 1},
      {"2.75us", 2'750},
      {"1.00000000000000000000000000001s", kSecond},
      {"-1.5s", -1'500'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.nanoseconds) << c.text;
}

TEST(ParseDuration, RejectsMalformedText) {
  // The bare-zero exception covers only the text "0" itself, so "00" and "0.0" fail; spaces,
  // capital units, signs after the start, exponents and a unit with no number all fail too.
  for (const char* text : {"", "-", "+", "s", "1", "10", "1.5", ".", ".s", "-.s", "1x", "1S",
                           "1 s", " 1s", "1s ", "1h30", "1h-30m", "1h+30m", "--1s", "1.2.3s",
                           "1sec", "1mss", "00", "0.0", "1e3s", "\u00b5s", "1\u00b5", "1\xb5s"})
    EXPECT_EQ(ParseDuration(text), std::nullopt) << text;
}

TEST(ParseDuration, StaysWithinTheSigned64BitNanosecondRange) {
  // Each boundary is tested in its own unit and one step beyond it: a single nanosecond past kMax
  // fails whether it comes in one number, in a sum of two groups, or in hours.
  const ParseCase cases[] = {
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"9223372036854775808ns", std::nullopt},
      {"-9223372036854775809ns", std::nullopt},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"2562047h47m16.854775808s", std::nullopt},
      {"2562048h", std::nullopt},
      {"9223372036854775807s", std::nullopt},
      {"99999999999999999999ns", std::nullopt},
      {"9223372036854775807ns1ns", std::nullopt},
      {"5124095576030431h", std::nullopt},  // the product wraps a 64-bit unsigned counter
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.nanoseconds) << c.text;
}

TEST(DurationText, FormattedTextParsesBackToTheSameDuration) {
  // Values on both sides of unit boundaries, negatives and both int64 extremes must come back
  // unchanged from their formatted text.
  for (std::int64_t d : {std::int64_t{1}, std::int64_t{999}, std::int64_t{1001}, 1'234'567'891'234,
                         -kHour - 1, 3 * kHour + 7, kMax, kMin})
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d) << d;
}

}  // namespace
}  // namespace depot
