#include "http/byte_ranges.h"

#include <sys/random.h>

#include <limits>
#include <optional>
#include <random>

#include "base/decimal_text.h"
#include "http/header_fields.h"

namespace depot {
namespace {

bool StartsWithBytesUnit(std::string_view header) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return false;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kUnit[i]) return false;
  }
  return true;
}

// Decimal digits only. A number too large for 64 bits saturates: as a start it lies past any
// file, as an end it means "to the end", which is what the client meant either way.
std::optional<std::uint64_t> ParsePosition(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      value = std::numeric_limits<std::uint64_t>::max();
    else
      value = value * 10 + digit;
  }
  return value;
}

enum class ItemKind { kRange, kOutside, kMalformed };

struct Item {
  ItemKind kind;
  ByteRange range;
};

Item ParseItem(std::string_view item, std::uint64_t size) {
  const std::size_t dash = item.find('-');
  if (dash == std::string_view::npos) return {ItemKind::kMalformed, {}};
  const std::string_view first = TrimOptionalWhitespace(item.substr(0, dash));
  const std::string_view last = TrimOptionalWhitespace(item.substr(dash + 1));

  if (first.empty()) {  // "-N": the last N bytes
    auto suffix = ParsePosition(last);
    if (!suffix) return {ItemKind::kMalformed, {}};
    if (*suffix == 0) return {ItemKind::kOutside, {}};
    const std::uint64_t length = std::min(*suffix, size);
    return {ItemKind::kRange, {size - length, length}};
  }

  auto start = ParsePosition(first);
  if (!start) return {ItemKind::kMalformed, {}};
  std::uint64_t end = size - 1;
  if (!last.empty()) {
    auto asked_end = ParsePosition(last);
    if (!asked_end || *asked_end < *start) return {ItemKind::kMalformed, {}};
    end = std::min(*asked_end, end);
  }
  if (*start >= size) return {ItemKind::kOutside, {}};
  return {ItemKind::kRange, {*start, end - *start + 1}};
}

}  // namespace

RangeSelection SelectByteRanges(std::string_view header, std::uint64_t size) {
  header = TrimOptionalWhitespace(header);
  if (!StartsWithBytesUnit(header) || size == 0) return {};
  std::string_view list = header.substr(6);

  RangeSelection selection;
  bool any_item = false;
  // What the ranges add up to, counted only while it stays within the file: each range fits in
  // the file, so the sum of a few whole-file ranges of a huge file would wrap around 64 bits.
  std::uint64_t total = 0;
  bool more_than_file = false;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view text = TrimOptionalWhitespace(list.substr(0, comma));
    if (!text.empty()) {
      any_item = true;
      const Item item = ParseItem(text, size);
      if (item.kind == ItemKind::kMalformed) return {RangeAnswer::kUnsatisfiable, {}};
      if (item.kind == ItemKind::kRange) {
        if (selection.ranges.size() == kMaxByteRanges) return {};
        if (item.range.length > size - total) more_than_file = true;
        else total += item.range.length;
        selection.ranges.push_back(item.range);
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }

  if (!any_item || selection.ranges.empty()) return {RangeAnswer::kUnsatisfiable, {}};
  // Overlapping ranges that ask for more than the file would cost more than sending it once.
  if (more_than_file) return {};
  selection.answer = RangeAnswer::kPartial;
  return selection;
}

std::string ContentRangeValue(ByteRange range, std::uint64_t size) {
  std::string value = "bytes ";
  AppendDecimal(value, range.start);
  value.push_back('-');
  AppendDecimal(value, range.start + range.length - 1);
  value.push_back('/');
  AppendDecimal(value, size);
  return value;
}

std::string UnsatisfiedRangeValue(std::uint64_t size) {
  std::string value = "bytes */";
  AppendDecimal(value, size);
  return value;
}

MultipartLayout LayOutMultipart(std::span<const ByteRange> ranges, std::uint64_t size,
                                std::string_view part_type, std::string_view boundary) {
  MultipartLayout layout;
  std::uint64_t length = 0;
  bool fits = true;
  // Ranges of a file near the 64-bit limit plus their framing may not fit in a Content-Length.
  const auto count = [&](std::uint64_t bytes) { fits = fits && !__builtin_add_overflow(length, bytes, &length); };
  layout.content_type = "multipart/byteranges; boundary=";
  layout.content_type.append(boundary);
  layout.part_heads.reserve(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::string head;
    if (i > 0) head.append("\r\n");  // ends the previous part's bytes
    head.append("--").append(boundary).append("\r\n");
    if (!part_type.empty()) head.append("Content-Type: ").append(part_type).append("\r\n");
    head.append("Content-Range: ").append(ContentRangeValue(ranges[i], size)).append("\r\n\r\n");
    count(head.size());
    count(ranges[i].length);
    layout.part_heads.push_back(std::move(head));
  }
  layout.closing.append("\r\n--").append(boundary).append("--\r\n");
  count(layout.closing.size());
  if (fits) layout.content_length = length;
  return layout;
}

std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[30];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled < sizeof bytes) {  // no kernel randomness: the boundary only has to be unlikely
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  std::string boundary;
  boundary.reserve(2 * sizeof bytes);
  for (unsigned char byte : bytes) {
    boundary.push_back(kHex[byte >> 4]);
    boundary.push_back(kHex[byte & 0xF]);
  }
  return boundary;
}

}  // namespace depot
