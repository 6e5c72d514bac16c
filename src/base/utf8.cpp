/*
 * Decodes and encodes UTF-8 strictly. The lead byte selects the sequence length and a narrowed
 * range for the second byte, which rules out overlong forms, surrogates and code points past
 * U+10FFFF. Any failure yields width 0, so callers can handle the single offending byte.
 */
#include "base/utf8.h"

namespace depot {

std::size_t WellFormedSequenceLength(const unsigned char* at, const unsigned char* end) {
  const unsigned char lead = at[0];
  std::size_t length;
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A lead of E0 needs A0 or more to reject overlong three-byte forms, and ED stops at 9F to
    // exclude surrogates D800 to DFFF.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // A lead of F0 needs 90 or more to reject overlong forms, and F4 stops at 8F so nothing
    // exceeds U+10FFFF.
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - at) < length) return 0;
  if (at[1] < second_low || at[1] > second_high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if ((at[i] & 0xC0) != 0x80) return 0;
  return length;
}

DecodedRune DecodeUtf8(std::string_view bytes) {
  if (bytes.empty()) return {0, 0};
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  if (at[0] < 0x80) return {at[0], 1};
  const std::size_t width = WellFormedSequenceLength(at, at + bytes.size());
  if (width == 0) return {0xFFFD, 0};
  // 0x7F >> width keeps the lead byte's payload bits: five for width 2, four for width 3, three
  // for width 4.
  char32_t rune = at[0] & (0x7F >> width);
  for (std::size_t i = 1; i < width; ++i) rune = (rune << 6) | (at[i] & 0x3F);
  return {rune, width};
}

void AppendUtf8(char32_t rune, std::string& out) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

locale_t UnicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace depot
