#pragma once
// URL paths: lexical cleaning and percent-encoding (decoding is base/percent_encoding.h).

#include <optional>
#include <string>
#include <string_view>

namespace depot {

// The shortest equivalent path by lexical processing: repeated slashes folded, "." segments
// dropped, ".." segments resolved (never above the root of a rooted path), trailing slash
// dropped. An empty result is ".".
std::string CleanPath(std::string_view path);

// Escapes a path for a URL: letters, digits, "-_.~" and "$&+,/:;=@" stay, everything else
// becomes %XX with upper-case digits.
std::string PercentEncodePath(std::string_view path);

// Escapes only the bytes outside ASCII, as %XX with upper-case digits.
std::string PercentEncodeNonAscii(std::string_view text);

}  // namespace depot
