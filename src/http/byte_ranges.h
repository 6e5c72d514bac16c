#pragma once
// Range requests (RFC 9110, section 14): what a Range header asks of a file, and the layout of a
// multipart/byteranges body that answers several ranges at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace depot {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// More ranges than this in one request are not worth the framing: the whole file goes instead.
inline constexpr std::size_t kMaxByteRanges = 100;

enum class RangeAnswer {
  kWholeFile,      // 200: no usable Range (other unit, empty file, too many or too much overlap)
  kPartial,        // 206 with `ranges`
  kUnsatisfiable,  // 416: malformed, or no range starts inside the file
};

struct RangeSelection {
  RangeAnswer answer = RangeAnswer::kWholeFile;
  std::vector<ByteRange> ranges;  // kPartial only: in the order asked, each inside the file
};

// What the Range header value `header` asks of a file of `size` bytes. Units other than "bytes"
// are ignored; empty list items are skipped; "N-" runs to the end; "-N" is the last N bytes (the
// whole file when N exceeds it); ends past the file are cut to it; ranges starting at or past
// the end are dropped. When the ranges add up to more than the file, the whole file is cheaper.
RangeSelection SelectByteRanges(std::string_view header, std::uint64_t size);

// "bytes 0-9/100" for the first ten bytes of a 100-byte file.
std::string ContentRangeValue(ByteRange range, std::uint64_t size);
// "bytes */100": the Content-Range of a 416 answer.
std::string UnsatisfiedRangeValue(std::uint64_t size);

// The framing around the file's bytes in a multipart/byteranges body. The body is, in order:
// part_heads[0], the bytes of range 0, part_heads[1], the bytes of range 1, ..., closing.
struct MultipartLayout {
  std::string content_type;             // "multipart/byteranges; boundary=..."
  std::vector<std::string> part_heads;  // one per range
  std::string closing;
  // The whole body, framing and file bytes; nothing when that does not fit in 64 bits.
  std::optional<std::uint64_t> content_length;
};

// Lays out the body for `ranges` of a file of `size` bytes whose own type is `part_type`.
MultipartLayout LayOutMultipart(std::span<const ByteRange> ranges, std::uint64_t size,
                                std::string_view part_type, std::string_view boundary);

// A fresh boundary of 60 random hex digits, which no file's bytes are expected to contain.
std::string RandomBoundary();

}  // namespace depot
