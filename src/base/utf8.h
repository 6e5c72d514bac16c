#pragma once
// UTF-8 as depot reads and writes it: well-formed sequences only (no overlong forms, no
// surrogates, nothing past U+10FFFF), and the Unicode character tables of the C library.

#include <locale.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace depot {

// Length of the well-formed sequence that starts at `at` (a byte >= 0x80), or 0 when that byte
// does not start one.
std::size_t WellFormedSequenceLength(const unsigned char* at, const unsigned char* end);

// Decodes one sequence at the start of `bytes`; width 0 for a byte that starts no well-formed
// sequence (the rune is then U+FFFD).
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};
DecodedRune DecodeUtf8(std::string_view bytes);

void AppendUtf8(char32_t rune, std::string& out);

// The C.UTF-8 character classes and case mappings, which follow Unicode.
locale_t UnicodeLocale();

}  // namespace depot
