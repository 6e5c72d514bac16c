#include "http/url_encoded_form.h"

#include "base/percent_encoding.h"
#include "base/quoted_text.h"

namespace depot {
namespace {

Result<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      const int high = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
      if (high < 0 || low < 0)
        return Failure{"invalid URL escape " + QuoteText(text.substr(i, 3)), {}};
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

}  // namespace

UrlEncodedPairs ParseUrlEncoded(std::string_view text) {
  UrlEncodedPairs result;
  auto note = [&](Failure failure) {
    if (!result.error) result.error = std::move(failure);
  };
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      note(Failure{"invalid semicolon separator in query", {}});
      continue;
    }
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    auto key = Unescape(pair.substr(0, equals));
    if (!key) {
      note(key.error());
      continue;
    }
    auto value = Unescape(equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1));
    if (!value) {
      note(value.error());
      continue;
    }
    result.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return result;
}

}  // namespace depot
