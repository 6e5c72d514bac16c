/*
 * Finds an uploaded name's extension by scanning back from its end to the last dot, lower-cases
 * that suffix, and checks extensions against the fixed image list. Lower-casing has two paths:
 * plain ASCII text changes only A to Z, and any other text is decoded as UTF-8 and each character
 * mapped through the locale UnicodeLocale gives.
 */
#include "storage/upload_ext.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "base/utf8.h"

namespace depot {
namespace {

// The C library's case tables for C.UTF-8 carry the Unicode simple mappings.
std::string LowerCase(std::string_view text) {
  // One byte at or above 0x80 anywhere sends the whole text down the decoding path, so ".PNG"
  // takes the quick loop below.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  out.reserve(text.size());
  if (ascii) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
    return out;
  }
  const locale_t locale = UnicodeLocale();
  while (!text.empty()) {
    const DecodedRune decoded = DecodeUtf8(text);
    // A width of 0 means the byte starts no valid sequence: it becomes U+FFFD and only that one
    // byte is skipped, so decoding resumes at the next byte.
    if (decoded.width == 0) {
      AppendUtf8(U'\uFFFD', out);
      text.remove_prefix(1);
      continue;
    }
    char32_t lower = decoded.rune;
    // Without a locale the character is appended as decoded.
    if (locale != static_cast<locale_t>(nullptr))
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(decoded.rune), locale));
    AppendUtf8(lower, out);
    text.remove_prefix(decoded.width);
  }
  return out;
}

}  // namespace

std::string UploadExt(std::string_view file_name) {
  // Walking back from the end, "a.b/c" meets the slash before any dot and gives empty, while
  // "x.tar.GZ" gives ".gz".
  for (std::size_t i = file_name.size(); i-- > 0;) {
    if (file_name[i] == '/') return {};
    if (file_name[i] == '.') return LowerCase(file_name.substr(i));
  }
  return {};
}

bool IsImageExtension(std::string_view ext) {
  return std::find(ImageExtensions.begin(), ImageExtensions.end(), ext) != ImageExtensions.end();
}

}  // namespace depot
