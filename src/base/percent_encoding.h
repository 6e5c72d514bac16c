#pragma once
// %XX escapes as URLs, form bodies, header parameters and quoted-printable parts write them.

#include <optional>
#include <string>
#include <string_view>

namespace depot {

// The value of one hexadecimal digit, either case; -1 for any other byte.
int HexDigitValue(char c);

// Decodes every %XX escape; nothing when one is malformed. "+" stays "+".
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace depot
