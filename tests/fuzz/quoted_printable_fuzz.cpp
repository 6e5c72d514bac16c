// Quoted-printable content as it streams past: the decoded bytes, or the failure, must not depend
// on where the content was cut into pieces. Never longer than the input either.
//
// Input: a byte giving how many piece sizes follow, those sizes, then the content.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "http/multipart_reader.h"

namespace {

// The decoded content, or the failure's message.
std::string Decode(const std::vector<std::string_view>& pieces, bool& failed) {
  depot::QuotedPrintableDecoder decoder;
  std::string out;
  failed = false;
  for (std::string_view piece : pieces) {
    if (auto result = decoder.Decode(piece, out); !result) {
      failed = true;
      return result.error().message;
    }
  }
  decoder.Finish(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  depot::fuzz::FuzzInput input(data, size);
  const std::uint8_t count = input.Byte() % 16;
  std::string sizes;
  for (int i = 0; i < count; ++i) sizes.push_back(static_cast<char>(input.Byte()));
  const std::string_view content = input.Rest();

  bool whole_failed = false;
  bool split_failed = false;
  const std::string whole = Decode({content}, whole_failed);
  const std::string split = Decode(depot::fuzz::SplitBySizes(content, sizes), split_failed);
  FUZZ_CHECK(whole_failed == split_failed);
  FUZZ_CHECK(whole == split);
  if (!whole_failed) FUZZ_CHECK(whole.size() <= content.size());
  return 0;
}
