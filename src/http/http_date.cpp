/*
 * Formats Unix seconds in the fixed GMT form and parses three date forms. Each form is tried with
 * a fresh Cursor over the whole text; the first that consumes it completely wins. Parsed fields go
 * into a std::tm that ToUnix range-checks and converts with timegm.
 */
#include "http/http_date.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace depot {
namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every Take* fails the whole parse by returning false.
struct Cursor {
  std::string_view text;
  bool Literal(std::string_view expected) {
    if (text.substr(0, expected.size()) != expected) return false;
    text.remove_prefix(expected.size());
    return true;
  }
  // Takes exactly `digits` characters. With `allow_leading_space` a blank may fill the first
  // place, so the asctime day " 6" yields 6. The from_chars result is not checked because every
  // byte was already verified as a digit.
  bool Number(int digits, int& out, bool allow_leading_space = false) {
    if (text.size() < static_cast<std::size_t>(digits)) return false;
    std::string_view field = text.substr(0, digits);
    if (allow_leading_space && field[0] == ' ') field.remove_prefix(1);
    for (char c : field)
      if (c < '0' || c > '9') return false;
    std::from_chars(field.data(), field.data() + field.size(), out);
    text.remove_prefix(digits);
    return true;
  }
  // Literal advances only on a match, so each failed month name leaves the cursor where it was.
  bool Month(int& out) {
    for (int i = 0; i < 12; ++i)
      if (Literal(kMonths[i])) {
        out = i;
        return true;
      }
    return false;
  }
  bool Clock(std::tm& tm) {
    return Number(2, tm.tm_hour) && Literal(":") && Number(2, tm.tm_min) && Literal(":") &&
           Number(2, tm.tm_sec);
  }
};

std::optional<std::int64_t> ToUnix(std::tm tm) {
  // Seconds up to 60 allow a leap second. The day is checked only against 31, not against the
  // month; timegm rolls a day past a month's end into the following month.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  // A leap second on the last day of 9999 lands in a year no HTTP date can show; refusing it keeps
  // every accepted date printable and readable back.
  constexpr std::int64_t kLastSecondOfYear9999 = 253402300799;
  const auto unix_seconds = static_cast<std::int64_t>(timegm(&tm));
  if (unix_seconds > kLastSecondOfYear9999) return std::nullopt;
  return unix_seconds;
}

// The weekday name is only skipped, never checked against the date it precedes.
bool SkipDay(Cursor& c, bool long_name) {
  for (int i = 0; i < 7; ++i)
    if (c.Literal(long_name ? kLongDays[i] : kDays[i])) return true;
  return false;
}

}  // namespace

// 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[40];
  int n = std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                        kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buffer, n);
}

// tm and year are shared by the three attempts. A failed attempt may leave fields set, but each
// successful branch writes every field that ToUnix reads, so the leftovers never reach the result.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  int year = 0;
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    Cursor c{text};
    if (SkipDay(c, false) && c.Literal(", ") && c.Number(2, tm.tm_mday) && c.Literal(" ") &&
        c.Month(tm.tm_mon) && c.Literal(" ") && c.Number(4, year) && c.Literal(" ") &&
        c.Clock(tm) && c.Literal(" GMT") && c.text.empty()) {
      tm.tm_year = year - 1900;
      return ToUnix(tm);
    }
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    Cursor c{text};
    if (SkipDay(c, true) && c.Literal(", ") && c.Number(2, tm.tm_mday) && c.Literal("-") &&
        c.Month(tm.tm_mon) && c.Literal("-") && c.Number(2, year) && c.Literal(" ") &&
        c.Clock(tm) && c.Literal(" GMT") && c.text.empty()) {
      // tm_year counts from 1900: "94" stays 94, so 1994, and "05" becomes 105, so 2005.
      tm.tm_year = year < 70 ? year + 100 : year;  // two-digit years: 1970 to 2069
      return ToUnix(tm);
    }
  }
  {  // Sun Nov  6 08:49:37 1994
    Cursor c{text};
    if (SkipDay(c, false) && c.Literal(" ") && c.Month(tm.tm_mon) && c.Literal(" ") &&
        c.Number(2, tm.tm_mday, true) && c.Literal(" ") && c.Clock(tm) && c.Literal(" ") &&
        c.Number(4, year) && c.text.empty()) {
      tm.tm_year = year - 1900;
      return ToUnix(tm);
    }
  }
  return std::nullopt;
}

}  // namespace depot
