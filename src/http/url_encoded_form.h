#pragma once
// The pair syntax of URL-encoded forms and query strings: "a=1&b=x+y&c=%2F". Pure: text in,
// pairs out, with the first problem noted instead of stopping at it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace depot {

struct UrlEncodedPairs {
  // The good pairs, percent-decoded with "+" read as a space, in the order they came.
  std::vector<std::pair<std::string, std::string>> pairs;
  // The first pair that was dropped: one holding ";" or a malformed percent escape.
  std::optional<Failure> error;
};

// Pairs are split at "&"; empty pairs are skipped; the key ends at the first "=".
UrlEncodedPairs ParseUrlEncoded(std::string_view text);

// What ParseUrlEncoded would give, one question at a time and without building the pairs, so
// that a body of millions of pairs costs one scan and no memory: the value of the first good
// pair named `name`, and the first dropped pair's failure.
std::optional<std::string> FindUrlEncodedValue(std::string_view text, std::string_view name);
std::optional<Failure> FirstUrlEncodedError(std::string_view text);

}  // namespace depot
