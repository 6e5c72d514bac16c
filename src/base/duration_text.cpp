#include "base/duration_text.h"

#include <cstring>

namespace depot {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
// The magnitude of the most negative duration; anything above it cannot be represented.
constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;
// Room for the longest text, "-2562047h47m16.854775808s" (25 bytes).
constexpr std::size_t kTextRoom = 32;

// Both writers fill the buffer right to left and return the new start.

// Writes the low `digits` decimal digits of `value` as a fraction without trailing zeros (and
// without the point when they are all zero); `value` keeps the digits above them.
char* PutFraction(char* start, std::uint64_t& value, int digits) {
  bool significant = false;
  for (int i = 0; i < digits; ++i) {
    auto digit = static_cast<char>(value % 10);
    significant = significant || digit != 0;
    if (significant) *--start = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (significant) *--start = '.';
  return start;
}

char* PutWhole(char* start, std::uint64_t value) {
  do {
    *--start = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return start;
}

char* PutDuration(char* end, std::int64_t nanoseconds) {
  std::uint64_t value = nanoseconds < 0 ? 0 - static_cast<std::uint64_t>(nanoseconds)
                                        : static_cast<std::uint64_t>(nanoseconds);
  char* start = end;
  if (value == 0) {
    start -= 2;
    std::memcpy(start, "0s", 2);
    return start;
  }
  *--start = 's';
  if (value < kSecond) {
    int fraction_digits = 0;
    if (value < 1'000) {
      *--start = 'n';
    } else if (value < 1'000'000) {
      start -= 2;
      std::memcpy(start, "\xC2\xB5", 2);  // U+00B5 MICRO SIGN
      fraction_digits = 3;
    } else {
      *--start = 'm';
      fraction_digits = 6;
    }
    start = PutFraction(start, value, fraction_digits);
    start = PutWhole(start, value);
  } else {
    start = PutFraction(start, value, 9);
    start = PutWhole(start, value % 60);
    value /= 60;
    if (value != 0) {
      *--start = 'm';
      start = PutWhole(start, value % 60);
      value /= 60;
      if (value != 0) {
        *--start = 'h';
        start = PutWhole(start, value);
      }
    }
  }
  if (nanoseconds < 0) *--start = '-';
  return start;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;  // u, U+00B5, U+03BC
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return kSecond;
  if (unit == "m") return 60 * kSecond;
  if (unit == "h") return 3600 * kSecond;
  return 0;
}

// floor(0.<digits> × unit), exactly: from the last digit forwards, y = (digit × unit + y) / 10,
// where truncating at every step gives the same floor as one exact division. y stays below unit.
std::uint64_t FractionNanoseconds(std::string_view digits, std::uint64_t unit) {
  std::uint64_t nanoseconds = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    nanoseconds = (static_cast<std::uint64_t>(*it - '0') * unit + nanoseconds) / 10;
  return nanoseconds;
}

}  // namespace

std::string FormatDuration(std::int64_t nanoseconds) {
  char buffer[kTextRoom];
  char* start = PutDuration(buffer + kTextRoom, nanoseconds);
  return std::string(start, buffer + kTextRoom);
}

void AppendDuration(std::string& out, std::int64_t nanoseconds) {
  char buffer[kTextRoom];
  char* start = PutDuration(buffer + kTextRoom, nanoseconds);
  out.append(start, buffer + kTextRoom);
}

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return 0;
  if (text.empty()) return std::nullopt;

  std::uint64_t total = 0;  // the magnitude, at most kMagnitudeLimit
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint64_t whole = 0;
    std::size_t whole_start = i;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      auto digit = static_cast<std::uint64_t>(text[i] - '0');
      if (whole > (kMagnitudeLimit - digit) / 10) return std::nullopt;
      whole = whole * 10 + digit;
    }
    bool has_whole = i > whole_start;
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
      std::size_t fraction_start = ++i;
      while (i < text.size() && IsDigit(text[i])) ++i;
      fraction = text.substr(fraction_start, i - fraction_start);
    }
    if (!has_whole && fraction.empty()) return std::nullopt;  // no number, or a lone "."

    std::size_t unit_start = i;
    while (i < text.size() && text[i] != '.' && !IsDigit(text[i])) ++i;
    std::uint64_t unit = UnitNanoseconds(text.substr(unit_start, i - unit_start));
    if (unit == 0) return std::nullopt;

    if (whole > kMagnitudeLimit / unit) return std::nullopt;
    std::uint64_t part = whole * unit + FractionNanoseconds(fraction, unit);
    if (part > kMagnitudeLimit - total) return std::nullopt;
    total += part;
  }
  if (negative) return static_cast<std::int64_t>(0 - total);
  if (total > kMagnitudeLimit - 1) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

}  // namespace depot
