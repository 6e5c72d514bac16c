#include "http/media_type.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/percent_encoding.h"
#include "base/quoted_text.h"

namespace depot {
namespace {

bool IsTSpecial(char c) { return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !IsTSpecial(c);
}

// The width of the white-space character (Unicode White_Space) at the start of `s`; 0 if none.
std::size_t SpaceWidth(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  const DecodedRune decoded = DecodeUtf8(s);
  const char32_t r = decoded.rune;
  const bool space = r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
                     r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
  return space ? decoded.width : 0;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t width = SpaceWidth(s);
    if (width == 0) break;
    s.remove_prefix(width);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  std::size_t content_end = 0;  // just past the last character that is no white space
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t width = SpaceWidth(s.substr(i));
    if (width > 0) {
      i += width;
      continue;
    }
    const std::size_t rune = std::max<std::size_t>(DecodeUtf8(s.substr(i)).width, 1);
    i += rune;
    content_end = i;
  }
  return s.substr(0, content_end);
}

// Lower-cases a type. Beyond A–Z, Unicode lower-casing turns only U+0130 and U+212A into ASCII
// letters ("i", "k"); every other byte outside ASCII makes the type invalid whatever its case.
std::string LowerType(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + ('a' - 'A')));
    } else if (s.compare(i, 2, "\xC4\xB0") == 0) {
      out.push_back('i');
      i += 1;
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits off the leading run of token characters.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  return {s.substr(0, n), s.substr(n)};
}

// A token or a quoted string. Inside quotes a backslash escapes only a tspecial and is an
// ordinary character before anything else, so "C:\dir\a.txt" keeps its backslashes.
std::optional<std::pair<std::string, std::string_view>> ConsumeValue(std::string_view s) {
  if (s.empty() || s[0] != '"') {
    auto [token, rest] = ConsumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::pair{std::string(token), rest};
  }
  std::string value;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return std::pair{std::move(value), s.substr(i + 1)};
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      value.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    value.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

struct RawParameter {
  std::string name;
  std::string value;
  std::string_view rest;
};

// ";" name "=" value, with white space allowed around each piece.
std::optional<RawParameter> ConsumeParameter(std::string_view s) {
  s = TrimLeftSpace(s);
  if (s.empty() || s[0] != ';') return std::nullopt;
  s = TrimLeftSpace(s.substr(1));
  auto [name, after_name] = ConsumeToken(s);
  if (name.empty()) return std::nullopt;
  s = TrimLeftSpace(after_name);
  if (s.empty() || s[0] != '=') return std::nullopt;
  auto value = ConsumeValue(TrimLeftSpace(s.substr(1)));
  if (!value) return std::nullopt;
  return RawParameter{AsciiLowered(name), std::move(value->first), value->second};
}

Result<void> CheckTypeSyntax(std::string_view type) {
  auto [main_type, rest] = ConsumeToken(type);
  if (main_type.empty()) return Failure{"mime: no media type", {}};
  if (rest.empty()) return {};
  if (rest[0] != '/') return Failure{"mime: expected slash after first token", {}};
  auto [subtype, tail] = ConsumeToken(rest.substr(1));
  if (subtype.empty()) return Failure{"mime: expected token after slash", {}};
  if (!tail.empty()) return Failure{"mime: unexpected content after media subtype", {}};
  return {};
}

// charset "'" language "'" percent-encoded text; only UTF-8 and US-ASCII are understood.
std::optional<std::string> DecodeExtendedValue(std::string_view value) {
  const std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = AsciiLowered(value.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PercentDecode(value.substr(second + 1));
}

using PieceMap = std::map<std::string, std::string, std::less<>>;

// Puts together the value of `base` from its starred pieces: "base*" alone, or "base*0",
// "base*1"… where a piece with a trailing "*" is percent-encoded (the first one with a charset).
std::optional<std::string> JoinPieces(const std::string& base, const PieceMap& pieces) {
  if (auto whole = pieces.find(base + "*"); whole != pieces.end()) return DecodeExtendedValue(whole->second);
  std::string joined;
  bool any = false;
  for (std::size_t n = 0;; ++n) {
    const std::string plain_key = base + "*" + std::to_string(n);
    if (auto plain = pieces.find(plain_key); plain != pieces.end()) {
      any = true;
      joined += plain->second;
      continue;
    }
    auto encoded = pieces.find(plain_key + "*");
    if (encoded == pieces.end()) break;
    any = true;
    // An undecodable piece adds nothing; the others still count.
    if (auto decoded = n == 0 ? DecodeExtendedValue(encoded->second) : PercentDecode(encoded->second))
      joined += *decoded;
  }
  if (!any) return std::nullopt;
  return joined;
}

}  // namespace

const std::string* MediaType::Parameter(std::string_view name) const {
  auto found = parameters.find(name);
  return found == parameters.end() ? nullptr : &found->second;
}

std::string MediaTypeName(std::string_view text) {
  const std::size_t semicolon = std::min(text.find(';'), text.size());
  std::string type(TrimSpace(LowerType(text.substr(0, semicolon))));
  if (!CheckTypeSyntax(type)) return {};
  return type;
}

Result<MediaType> ParseMediaType(std::string_view text) {
  const std::size_t semicolon = std::min(text.find(';'), text.size());
  MediaType result;
  result.type = std::string(TrimSpace(LowerType(text.substr(0, semicolon))));
  if (auto checked = CheckTypeSyntax(result.type); !checked) return checked.error();

  PieceMap plain;
  std::map<std::string, PieceMap, std::less<>> starred;  // by the name before the first "*"
  std::string_view rest = text.substr(semicolon);
  while (true) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    auto parameter = ConsumeParameter(rest);
    if (!parameter) {
      if (TrimSpace(rest) == ";") break;  // one trailing semicolon is tolerated
      return Failure{"mime: invalid media parameter", {}};
    }
    PieceMap* target = &plain;
    if (const std::size_t star = parameter->name.find('*'); star != std::string::npos)
      target = &starred[parameter->name.substr(0, star)];
    if (target->contains(parameter->name)) return Failure{"mime: duplicate parameter name", {}};
    target->emplace(std::move(parameter->name), std::move(parameter->value));
    rest = parameter->rest;
  }

  for (const auto& [base, pieces] : starred)
    if (auto joined = JoinPieces(base, pieces)) plain[base] = std::move(*joined);
  result.parameters = std::move(plain);
  return result;
}

}  // namespace depot
