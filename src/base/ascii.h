#pragma once
// ASCII letter case and blanks, independent of the locale: protocol words ("Broken pipe", URL
// schemes, media types) compare in ASCII whatever the process's locale says.

#include <string>
#include <string_view>

namespace depot {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Only A to Z change; every other byte, UTF-8 included, stays as it is.
std::string AsciiLowered(std::string_view text);

// Blank, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimAsciiSpace(std::string_view text);

}  // namespace depot
