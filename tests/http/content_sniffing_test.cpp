/*
 * These tests cover SniffContentType, which names a media type from the leading bytes of a file.
 * Each SniffCase pairs a label, the bytes and the expected type, and one parameterized test
 * compares them across groups: markup, text and binary, images, audio and video, fonts and
 * archives. Bytes that match no signature become plain UTF-8 text, unless they hold a binary
 * control byte within the first 512 bytes, in which case they become application/octet-stream.
 */
#include "http/content_sniffing.h"

#include <gtest/gtest.h>

#include <string>

namespace depot {
namespace {

using namespace std::string_literals;

// what labels the case in test output. head holds the bytes, built with the s suffix where they
// contain NUL so the std::string keeps its full length. type refers to string literals or the
// constants below.
struct SniffCase {
  const char* what;
  std::string head;
  std::string_view type;
};

void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.what; }

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, GivesTheTypeTheBytesLookLike) {
  EXPECT_EQ(SniffContentType(GetParam().head), GetParam().type) << GetParam().what;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Leading whitespace is skipped before the HTML and XML signatures, but PDF must start at byte
// zero. Tag names match in any case and must be followed by a space or '>': "<br/>", "<bold>" and
// a cut-off "<html" are not HTML and fall to plain text.
INSTANTIATE_TEST_SUITE_P(
    Markup, SniffTest,
    ::testing::Values(
        SniffCase{"doctype in any case after whitespace", " \t\r\n<!doctype HTML>", kHtml},
        SniffCase{"html tag closed at once", "<HTML><body>", kHtml},
        SniffCase{"tag followed by a space", "<p class=x>hi</p>", kHtml},
        SniffCase{"comment", "<!-- note -->", kHtml},
        SniffCase{"script tag", "<script>alert(1)</script>", kHtml},
        SniffCase{"tag without a terminating byte is no tag", "<br/>", kText},
        SniffCase{"tag name that only starts like one", "<bold>", kText},
        SniffCase{"tag cut off at the end of the bytes", "<html", kText},
        SniffCase{"xml declaration", "\n<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        SniffCase{"pdf", "%PDF-1.7\n", "application/pdf"},
        SniffCase{"pdf only at the very start", " %PDF-1.7\n", kText},
        SniffCase{"postscript", "%!PS-Adobe-3.0\n", "application/postscript"}));

// A byte order mark decides the charset. Otherwise a NUL or a listed control byte gives binary,
// but the escape byte used by terminal sequences does not. Empty input is plain text, and only the
// first 512 bytes are looked at, so a NUL at offset 512 is ignored.
INSTANTIATE_TEST_SUITE_P(
    TextAndBinary, SniffTest,
    ::testing::Values(
        SniffCase{"utf-8 byte order mark", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
        SniffCase{"utf-16be byte order mark", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
        SniffCase{"utf-16le byte order mark", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
        SniffCase{"plain ascii", "hello, world\n", kText},
        SniffCase{"utf-8 beyond ascii", "h\xC3\xA9llo \xE4\xB8\xAD", kText},
        SniffCase{"nothing at all", "", kText},
        SniffCase{"a nul byte", "abc\0def"s, kBinary},
        SniffCase{"a control byte outside text", "abc\x1C", kBinary},
        SniffCase{"terminal escapes are text", "\x1B[1mbold\x1B[0m", kText},
        SniffCase{"binary after the first 512 bytes does not count", std::string(512, 'a') + '\0',
                  kText}));

// The WebP case fills the four size bytes after "RIFF" with arbitrary values, since they are not
// compared. A different form tag after them is not WebP and ends up as binary.
INSTANTIATE_TEST_SUITE_P(
    Images, SniffTest,
    ::testing::Values(
        SniffCase{"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        SniffCase{"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        SniffCase{"gif87a", "GIF87a\x01\0"s, "image/gif"},
        SniffCase{"gif89a", "GIF89a\x01\0"s, "image/gif"},
        SniffCase{"bmp", "BM\x36\0\0\0"s, "image/bmp"},
        SniffCase{"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
        SniffCase{"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
        SniffCase{"webp with any chunk size", "RIFF\x24\x08\0\0WEBPVP8 "s, "image/webp"},
        SniffCase{"riff of another kind is not webp", "RIFF\x24\x08\0\0WEBXVP8 "s, kBinary}));

// The mp4 check reads the box size from the first four bytes. A box longer than the bytes given is
// not matched. Either the major brand or a compatible brand can make it mp4, but a QuickTime-only
// brand does not. The WebM case differs from its Matroska one only in the document type.
INSTANTIATE_TEST_SUITE_P(
    AudioAndVideo, SniffTest,
    ::testing::Values(
        SniffCase{"wave", "RIFF\x24\x08\0\0WAVEfmt "s, "audio/wave"},
        SniffCase{"avi", "RIFF\x24\x08\0\0" "AVI LIST"s, "video/avi"},
        SniffCase{"aiff", "FORM\0\0\x10\0" "AIFFCOMM"s, "audio/aiff"},
        SniffCase{"mp3 with id3 tag", "ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
        SniffCase{"ogg", "OggS\0\x02\0\0"s, "application/ogg"},
        SniffCase{"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
        SniffCase{"mp4 by major brand", "\0\0\0\x18" "ftypmp42\0\0\0\0isommp42"s, "video/mp4"},
        SniffCase{"mp4 by compatible brand", "\0\0\0\x14" "ftypisom\0\0\x02\0mp41"s, "video/mp4"},
        SniffCase{"ftyp box longer than the bytes", "\0\0\x03\0" "ftypmp42\0\0\0\0"s, kBinary},
        SniffCase{"ftyp box without an mp4 brand", "\0\0\0\x14" "ftypqt  \0\0\x02\0qt  "s, kBinary},
        SniffCase{"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s,
                  "video/webm"},
        SniffCase{"matroska is not webm",
                  "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, kBinary}));

// The embedded OpenType case puts 34 filler bytes before its signature, so the check looks at that
// offset rather than the start.
INSTANTIATE_TEST_SUITE_P(
    FontsAndArchives, SniffTest,
    ::testing::Values(
        SniffCase{"truetype", "\0\x01\0\0\0\x0F\0\x80"s, "font/ttf"},
        SniffCase{"opentype", "OTTO\0\x0A\0\x80"s, "font/otf"},
        SniffCase{"font collection", "ttcf\0\x02\0\0"s, "font/collection"},
        SniffCase{"woff", "wOFF\0\x01\0\0"s, "font/woff"},
        SniffCase{"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
        SniffCase{"embedded opentype", std::string(34, '\x01') + "LP\x01\0"s,
                  "application/vnd.ms-fontobject"},
        SniffCase{"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
        SniffCase{"zip", "PK\x03\x04\x14\0"s, "application/zip"},
        SniffCase{"rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"}));

}  // namespace
}  // namespace depot
