/*
 * Checks ParseHttpDate on three written forms of one instant, on the year-9999 upper bound, on
 * leap seconds and on an hour of 24. It also checks that whatever FormatHttpDate writes for an
 * accepted date parses back to the same second count.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace depot {
namespace {

TEST(HttpDate, ReadsTheThreeFormsAndRefusesWhatNoDateCanShow) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  // 784111777 is the number of seconds from 1970 to the instant shared by the first three texts.
  // 1483228800 begins the second after the leap second, so 23:59:60 moves to the next day.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      // A leap second reads as the next second, unless that falls past the year 9999.
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      {"Fri, 31 Dec 9999 23:59:60 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
  };
  // Because optionals are compared, a refusal (nullopt) where a number was expected fails the same
  // check as a wrong number.
  for (const Case& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.seconds) << c.text;
}

TEST(HttpDate, EveryAcceptedDatePrintsAndReadsBackToItself) {
  for (const char* text : {"Sat, 31 Dec 2016 23:59:60 GMT", "Fri, 31 Dec 9999 23:59:59 GMT", "Thu, 01 Jan 1970 00:00:00 GMT"}) {
    const std::optional<std::int64_t> seconds = ParseHttpDate(text);
    ASSERT_TRUE(seconds) << text;
    // The leap-second text formats as the following second, so this compares the seconds after a
    // round trip, not the text.
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(*seconds)), seconds) << text;
  }
}

}  // namespace
}  // namespace depot
