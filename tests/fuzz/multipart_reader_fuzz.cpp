// The streaming multipart reader with a boundary and read sizes chosen by the input, so that
// delimiters fall across reads anywhere. What it reports (headers, content, part ends, the
// failure) must be the same whether the body arrives at once or in those pieces.
//
// Input: a byte of boundary length, a byte of header limits, a byte giving how many piece sizes
// follow, those sizes, the boundary, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "http/header_fields.h"
#include "http/multipart_reader.h"

namespace {

// Everything the reader reported, as one text: content runs merged, since how content is handed
// over in stretches may follow the reads.
class Transcript : public depot::MultipartEvents {
 public:
  explicit Transcript(depot::HeaderLimits limits) : limits_(limits) {}

  depot::HeaderLimits NextHeaderLimits() override { return limits_; }
  depot::Result<void> OnPartBegin(depot::HeaderFields header) override {
    FUZZ_CHECK(!in_part_);
    in_part_ = true;
    text += "\n[part";
    for (const auto& field : header.All()) text += "\n" + field.name + ": " + field.value;
    text += "\n]";
    return {};
  }
  depot::Result<void> OnPartData(std::string_view bytes) override {
    FUZZ_CHECK(in_part_);
    FUZZ_CHECK(!bytes.empty());
    text.append(bytes);
    return {};
  }
  depot::Result<void> OnPartEnd() override {
    FUZZ_CHECK(in_part_);
    in_part_ = false;
    text += "\n[end]";
    return {};
  }

  std::string text;

 private:
  depot::HeaderLimits limits_;
  bool in_part_ = false;
};

std::string Read(std::string_view boundary, const std::vector<std::string_view>& pieces, depot::HeaderLimits limits) {
  Transcript transcript(limits);
  depot::MultipartReader reader(boundary, transcript);
  depot::Result<void> result;
  for (std::string_view piece : pieces) {
    result = reader.Feed(piece);
    if (!result) break;
  }
  if (result) result = reader.Finish();
  FUZZ_CHECK(result.ok() == reader.Done());
  transcript.text += result ? "\n[ok]" : "\n[failed: " + result.error().message + "]";
  return transcript.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  depot::fuzz::FuzzInput input(data, size);
  const std::size_t boundary_length = input.Byte() % 72 + 1;
  const std::uint8_t limit_choice = input.Byte();
  depot::HeaderLimits limits;
  if (limit_choice & 1) {  // tight budgets, so the limits are reached too
    limits.bytes = (limit_choice >> 1) * 4;
    limits.lines = (limit_choice >> 5) + 1;
  }
  const std::size_t piece_count = input.Byte() % 16;
  std::string sizes;
  for (std::size_t i = 0; i < piece_count; ++i) sizes.push_back(static_cast<char>(input.Byte()));
  std::string boundary;
  for (std::size_t i = 0; i < boundary_length && !input.Rest().empty(); ++i) boundary.push_back(static_cast<char>(input.Byte()));
  const std::string_view body = input.Rest();

  const std::string whole = Read(boundary, {body}, limits);
  const std::string pieces = Read(boundary, depot::fuzz::SplitBySizes(body, sizes), limits);
  if (whole != pieces) std::fprintf(stderr, "at once:%s\n\nin pieces:%s\n", whole.c_str(), pieces.c_str());
  FUZZ_CHECK(whole == pieces);
  return 0;
}
