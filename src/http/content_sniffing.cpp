#include "http/content_sniffing.h"

#include <array>
#include <cstdint>

namespace depot {
namespace {

using namespace std::string_view_literals;

// One byte pattern: `mask` (when given) keeps the bits that count, 0x00 marking a byte that
// may be anything; `ignore_case` compares ASCII letters without regard to case (the pattern holds
// them in capitals); `after_whitespace` skips leading whitespace bytes first; `tag_end` asks for a
// space or ">" right after the pattern.
struct Signature {
  std::string_view pattern;
  std::string_view type;
  std::string_view mask = {};
  bool ignore_case = false;
  bool after_whitespace = false;
  bool tag_end = false;
};

bool IsWhitespaceByte(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool IsBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool Matches(std::string_view input, const Signature& sig) {
  std::size_t s = 0;
  if (sig.after_whitespace)
    while (s < input.size() && IsWhitespaceByte(static_cast<unsigned char>(input[s]))) ++s;
  const std::size_t needed = sig.pattern.size() + (sig.tag_end ? 1 : 0);
  if (input.size() - s < needed) return false;
  for (std::size_t p = 0; p < sig.pattern.size(); ++p, ++s) {
    auto in = static_cast<unsigned char>(input[s]);
    if (sig.ignore_case && in >= 'a' && in <= 'z') in = static_cast<unsigned char>(in - 32);
    const auto mask = sig.mask.empty() ? 0xFFu : static_cast<unsigned char>(sig.mask[p]);
    if ((in & mask) != static_cast<unsigned char>(sig.pattern[p])) return false;
  }
  return !sig.tag_end || input[s] == ' ' || input[s] == '>';
}

Signature HtmlTag(std::string_view tag) {
  return {.pattern = tag, .type = "text/html; charset=utf-8", .ignore_case = true,
          .after_whitespace = true, .tag_end = true};
}

// Markup that a browser would render (and run scripts in): looked for first.
const std::array<Signature, 19> kMarkupSignatures = {
    HtmlTag("<!DOCTYPE HTML"), HtmlTag("<HTML"), HtmlTag("<HEAD"), HtmlTag("<SCRIPT"),
    HtmlTag("<IFRAME"), HtmlTag("<H1"), HtmlTag("<DIV"), HtmlTag("<FONT"), HtmlTag("<TABLE"),
    HtmlTag("<A"), HtmlTag("<STYLE"), HtmlTag("<TITLE"), HtmlTag("<B"), HtmlTag("<BODY"),
    HtmlTag("<BR"), HtmlTag("<P"), HtmlTag("<!--"),
    Signature{.pattern = "<?xml", .type = "text/xml; charset=utf-8", .after_whitespace = true},
    Signature{.pattern = "%PDF-", .type = "application/pdf"},
};

const Signature kFixedSignatures[] = {
    {.pattern = "%!PS-Adobe-", .type = "application/postscript"},
    {.pattern = "\xFE\xFF", .type = "text/plain; charset=utf-16be"},
    {.pattern = "\xFF\xFE", .type = "text/plain; charset=utf-16le"},
    {.pattern = "\xEF\xBB\xBF", .type = "text/plain; charset=utf-8"},
    // Images.
    {.pattern = "\x00\x00\x01\x00"sv, .type = "image/x-icon"},
    {.pattern = "\x00\x00\x02\x00"sv, .type = "image/x-icon"},
    {.pattern = "BM", .type = "image/bmp"},
    {.pattern = "GIF87a", .type = "image/gif"},
    {.pattern = "GIF89a", .type = "image/gif"},
    {.pattern = "RIFF\x00\x00\x00\x00WEBPVP"sv, .type = "image/webp",
     .mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv},
    {.pattern = "\x89PNG\x0D\x0A\x1A\x0A", .type = "image/png"},
    {.pattern = "\xFF\xD8\xFF", .type = "image/jpeg"},
    // Audio and video with a fixed signature.
    {.pattern = "FORM\x00\x00\x00\x00" "AIFF"sv, .type = "audio/aiff",
     .mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv},
    {.pattern = "ID3", .type = "audio/mpeg"},
    {.pattern = "OggS\x00"sv, .type = "application/ogg"},
    {.pattern = "MThd\x00\x00\x00\x06"sv, .type = "audio/midi"},
    {.pattern = "RIFF\x00\x00\x00\x00" "AVI "sv, .type = "video/avi",
     .mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv},
    {.pattern = "RIFF\x00\x00\x00\x00WAVE"sv, .type = "audio/wave",
     .mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv},
};

const Signature kFontAndArchiveSignatures[] = {
    // Embedded OpenType: "LP" after 34 bytes of anything.
    {.pattern = std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
     .type = "application/vnd.ms-fontobject",
     .mask = std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36)},
    {.pattern = "\x00\x01\x00\x00"sv, .type = "font/ttf"},
    {.pattern = "OTTO", .type = "font/otf"},
    {.pattern = "ttcf", .type = "font/collection"},
    {.pattern = "wOFF", .type = "font/woff"},
    {.pattern = "wOF2", .type = "font/woff2"},
    {.pattern = "\x1F\x8B\x08", .type = "application/x-gzip"},
    {.pattern = "PK\x03\x04", .type = "application/zip"},
    {.pattern = "Rar!\x1A\x07\x00"sv, .type = "application/x-rar-compressed"},
};

std::uint32_t BigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// An ISO media file whose "ftyp" box names an "mp4" brand, major or compatible.
bool IsMp4(std::string_view in) {
  if (in.size() < 12) return false;
  const std::uint32_t box_size = BigEndian32(in, 0);
  if (in.size() < box_size || box_size % 4 != 0) return false;
  if (in.substr(4, 4) != "ftyp") return false;
  if (in.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at + 3 <= box_size; at += 4)  // skips the major brand's version
    if (in.substr(at, 3) == "mp4") return true;
  return false;
}

// The width in bytes of the EBML variable-size integer that starts at `at`.
std::size_t VintWidth(std::string_view in, std::size_t at) {
  unsigned mask = 0x80;
  std::size_t width = 1;
  while (width < 8 && (static_cast<unsigned char>(in[at]) & mask) == 0) {
    mask >>= 1;
    ++width;
  }
  return width;
}

// An EBML file whose DocType element (0x42 0x82) within the first bytes says "webm".
bool IsWebm(std::string_view in) {
  if (in.size() < 4 || in.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t at = 4; at + 1 < in.size() && at < 38; ++at) {
    if (in[at] != '\x42' || in[at + 1] != '\x82') continue;
    std::size_t value = at + 2;
    if (value >= in.size()) return false;
    value += VintWidth(in, value);
    while (value < in.size() && in[value] == '\0') ++value;  // the text may be padded with NULs
    if (value < in.size() && in.substr(value, 4) == "webm") return true;
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view head) {
  head = head.substr(0, kSniffLength);
  for (const auto& sig : kMarkupSignatures)
    if (Matches(head, sig)) return sig.type;
  for (const auto& sig : kFixedSignatures)
    if (Matches(head, sig)) return sig.type;
  if (IsMp4(head)) return "video/mp4";
  if (IsWebm(head)) return "video/webm";
  for (const auto& sig : kFontAndArchiveSignatures)
    if (Matches(head, sig)) return sig.type;
  for (char c : head)
    if (IsBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace depot
