/*
 * Quotes bytes by decoding one UTF-8 sequence at a time. A byte that starts no well-formed
 * sequence becomes \xHH. Quote and backslash get a backslash, printable characters keep their
 * original bytes, and everything else gets a named or hex escape. Printability is decided by an
 * ASCII range, an explicit code point list, and the C.UTF-8 locale's iswprint_l.
 */
#include "base/quoted_text.h"

#include <wctype.h>

namespace depot {
namespace {

// Separators other than the ASCII space, format characters and private-use characters count as
// printable in the C library's tables but must be escaped here.
bool IsSpaceFormatOrPrivate(char32_t r) {
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0x3000 || r == 0xAD ||
      (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2 ||
      r == 0x180E || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x110BD || r == 0x110CD ||
      (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F))
    return true;
  // Private use covers U+E000 to U+F8FF and every code point from U+F0000 up.
  return (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t value, int digits) {
  // Writes exactly `digits` lowercase nibbles, most significant first, zero-padded: a value of
  // 0xE9 with 4 digits gives "00e9".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

bool IsPrintableRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // C1 controls 0x80 to 0x9F are never printable, so the locale is only consulted from U+00A0
  // upward.
  if (r < 0xA0 || IsSpaceFormatOrPrivate(r)) return false;
  return iswprint_l(static_cast<wint_t>(r), UnicodeLocale()) != 0;
}

void AppendQuotedText(std::string& out, std::string_view bytes) {
  out.push_back('"');
  while (!bytes.empty()) {
    DecodedRune decoded = DecodeUtf8(bytes);
    // Width 0 means this byte starts no well-formed sequence; consuming just that one byte lets
    // decoding resume at the next.
    if (decoded.width == 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      bytes.remove_prefix(1);
      continue;
    }
    char32_t r = decoded.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintableRune(r)) {
      out.append(bytes.substr(0, decoded.width));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          // C0 controls without a letter escape, and DEL, take two hex digits, so 0x1B becomes
          // \x1b.
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x");
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(out, r, 4);
          } else {
            out.append("\\U");
            AppendHex(out, r, 8);
          }
      }
    }
    bytes.remove_prefix(decoded.width);
  }
  out.push_back('"');
}

std::string QuoteText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  AppendQuotedText(out, bytes);
  return out;
}

}  // namespace depot
