#pragma once
// Whole numbers as decimal text, without the locale or a temporary string: header values, status
// lines and log columns are built from these.

#include <charconv>
#include <concepts>
#include <string>

namespace depot {

template <std::integral Number>
void AppendDecimal(std::string& out, Number value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

template <std::integral Number>
std::string DecimalText(Number value) {
  std::string out;
  AppendDecimal(out, value);
  return out;
}

}  // namespace depot
