// URL-encoded pairs from any text. A dropped pair is always reported, and the good pairs,
// encoded again, read back as exactly the same pairs with nothing dropped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "http/url_encoded_form.h"

namespace {

void AppendEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c == ' ') {
      out.push_back('+');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const depot::UrlEncodedPairs parsed = depot::ParseUrlEncoded(text);

  std::size_t nonempty_pieces = 0;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    if (end > start) ++nonempty_pieces;
    start = end + 1;
  }
  FUZZ_CHECK(parsed.pairs.size() <= nonempty_pieces);
  if (!parsed.error) FUZZ_CHECK(parsed.pairs.size() == nonempty_pieces);

  // The request path searches the body in place instead of splitting it: both must agree on
  // every field's first value and on whether the body holds an error.
  FUZZ_CHECK(depot::FirstUrlEncodedError(text).has_value() == parsed.error.has_value());
  for (const auto& pair : parsed.pairs) {
    const auto first = std::find_if(parsed.pairs.begin(), parsed.pairs.end(),
                                    [&pair](const auto& other) { return other.first == pair.first; });
    FUZZ_CHECK(depot::FindUrlEncodedValue(text, pair.first) == first->second);
  }

  std::string encoded;
  for (const auto& [key, value] : parsed.pairs) {
    if (!encoded.empty()) encoded.push_back('&');
    AppendEncoded(encoded, key);
    encoded.push_back('=');
    AppendEncoded(encoded, value);
  }
  const depot::UrlEncodedPairs again = depot::ParseUrlEncoded(encoded);
  FUZZ_CHECK(!again.error);
  FUZZ_CHECK(again.pairs == parsed.pairs);
  return 0;
}
