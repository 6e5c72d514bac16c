// Range headers against any file size (the first eight bytes), then the header text. A partial
// answer holds at most kMaxByteRanges ranges, each inside the file, adding up to no more than
// the file; the multipart body laid out for them counts its bytes exactly or not at all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "http/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  depot::fuzz::FuzzInput input(data, size);
  std::uint64_t file_size = input.Word();
  // Half the inputs take a small file, where ranges overlap and reach its end more often.
  if (file_size & 1) file_size = (file_size >> 1) % 1000;
  const std::string_view header = input.Rest();

  const depot::RangeSelection selection = depot::SelectByteRanges(header, file_size);
  if (selection.answer != depot::RangeAnswer::kPartial) {
    FUZZ_CHECK(selection.ranges.empty());
    return 0;
  }
  FUZZ_CHECK(!selection.ranges.empty());
  FUZZ_CHECK(selection.ranges.size() <= depot::kMaxByteRanges);
  unsigned __int128 total = 0;
  for (const depot::ByteRange& range : selection.ranges) {
    FUZZ_CHECK(range.length > 0);
    FUZZ_CHECK(range.start < file_size);
    FUZZ_CHECK(range.length <= file_size - range.start);
    total += range.length;
  }
  FUZZ_CHECK(total <= file_size);

  const depot::MultipartLayout layout = depot::LayOutMultipart(selection.ranges, file_size, "text/plain", "B0UND");
  FUZZ_CHECK(layout.part_heads.size() == selection.ranges.size());
  unsigned __int128 body = total + layout.closing.size();
  for (const std::string& head : layout.part_heads) body += head.size();
  if (layout.content_length)
    FUZZ_CHECK(*layout.content_length == body);
  else
    FUZZ_CHECK(body > UINT64_MAX);
  return 0;
}
