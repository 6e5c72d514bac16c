#include "http/url_encoded_form.h"

#include "base/percent_encoding.h"
#include "base/quoted_text.h"

namespace depot {
namespace {

// Decodes `text` onto the end of `out`; on a malformed escape gives its failure, `out` then
// holding part of the text.
std::optional<Failure> AppendUnescaped(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      const int high = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return Failure{"invalid URL escape " + QuoteText(text.substr(i, 3)), {}};
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return std::nullopt;
}

// The failure of the first malformed escape in `text`, found without decoding.
std::optional<Failure> EscapeError(std::string_view text) {
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 3)) {
    if (at + 2 >= text.size() || HexDigitValue(text[at + 1]) < 0 || HexDigitValue(text[at + 2]) < 0)
      return Failure{"invalid URL escape " + QuoteText(text.substr(at, 3)), {}};
  }
  return std::nullopt;
}

// One pair of the text, still escaped.
struct RawPair {
  std::string_view key;
  std::string_view value;
};

// Walks the pairs of `text` in order. Empty pairs are skipped; a pair holding ";" goes to
// `dropped` with its failure; every other pair goes to `visit`. Either returns false to stop.
template <class Visit, class Dropped>
void ForEachPair(std::string_view text, Visit visit, Dropped dropped) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!dropped(Failure{"invalid semicolon separator in query", {}})) return;
      continue;
    }
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const RawPair raw{pair.substr(0, equals), equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1)};
    if (!visit(raw)) return;
  }
}

}  // namespace

UrlEncodedPairs ParseUrlEncoded(std::string_view text) {
  UrlEncodedPairs result;
  auto note = [&](Failure failure) {
    if (!result.error) result.error = std::move(failure);
    return true;
  };
  ForEachPair(
      text,
      [&](const RawPair& raw) {
        std::string key;
        std::string value;
        key.reserve(raw.key.size());
        value.reserve(raw.value.size());
        if (auto error = AppendUnescaped(raw.key, key)) return note(*std::move(error));
        if (auto error = AppendUnescaped(raw.value, value)) return note(*std::move(error));
        result.pairs.emplace_back(std::move(key), std::move(value));
        return true;
      },
      note);
  return result;
}

std::optional<std::string> FindUrlEncodedValue(std::string_view text, std::string_view name) {
  std::optional<std::string> found;
  std::string key;  // reused: a body of millions of pairs costs no allocation per pair
  ForEachPair(
      text,
      [&](const RawPair& raw) {
        if (raw.key.size() < name.size()) return true;  // decoding never lengthens a key
        key.clear();
        if (AppendUnescaped(raw.key, key) || key != name) return true;
        std::string value;
        value.reserve(raw.value.size());
        if (AppendUnescaped(raw.value, value)) return true;  // the pair is dropped
        found = std::move(value);
        return false;
      },
      [](const Failure&) { return true; });
  return found;
}

std::optional<Failure> FirstUrlEncodedError(std::string_view text) {
  std::optional<Failure> first;
  auto note = [&](Failure failure) {
    first = std::move(failure);
    return false;
  };
  ForEachPair(
      text,
      [&](const RawPair& raw) {
        if (auto error = EscapeError(raw.key)) return note(*std::move(error));
        if (auto error = EscapeError(raw.value)) return note(*std::move(error));
        return true;
      },
      note);
  return first;
}

}  // namespace depot
