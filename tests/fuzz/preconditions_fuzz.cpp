// Conditional headers and HTTP dates from any text. A date that parses prints in the preferred
// form and reads back to itself; the conditions never answer 304 to a method other than GET or
// HEAD, and with no condition the request always proceeds.
//
// Input: a byte of flags (which headers are present, whether the method is read-only), eight
// bytes of modification time, then the four header values separated by newlines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "http/header_fields.h"
#include "http/http_date.h"
#include "http/preconditions.h"

namespace {

constexpr std::int64_t kLastSecondOfYear9999 = 253402300799;

void CheckDate(std::string_view text) {
  const std::optional<std::int64_t> date = depot::ParseHttpDate(text);
  if (!date) return;
  FUZZ_CHECK(depot::ParseHttpDate(depot::FormatHttpDate(*date)) == date);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  depot::fuzz::FuzzInput input(data, size);
  const std::uint8_t flags = input.Byte();
  const std::uint64_t word = input.Word();
  // Mostly plausible file times, sometimes any 64-bit value.
  const auto modified = static_cast<std::int64_t>((flags & 0x80) ? word : word % (kLastSecondOfYear9999 + 1));
  const bool read_only = flags & 0x10;

  std::optional<std::string_view> values[4];
  for (int i = 0; i < 4; ++i) {
    const std::string_view value = input.Until('\n');
    CheckDate(value);
    if (flags & (1 << i)) values[i] = value;
  }
  const depot::ConditionalHeaders headers{
      .if_match = values[0], .if_unmodified_since = values[1], .if_none_match = values[2], .if_modified_since = values[3]};
  const depot::PreconditionOutcome outcome = depot::EvaluatePreconditions(headers, read_only, modified);
  if (!read_only) FUZZ_CHECK(outcome != depot::PreconditionOutcome::kNotModified);
  if ((flags & 0xF) == 0) FUZZ_CHECK(outcome == depot::PreconditionOutcome::kProceed);

  // If-Range: a date keeps the range only when it is exactly the modification time.
  const bool applies = depot::RangeStillApplies(values[3], modified);
  if (values[3] && applies) FUZZ_CHECK(depot::ParseHttpDate(depot::TrimOptionalWhitespace(*values[3])) == modified);

  // Every time a file can have prints as a date that reads back to it.
  if (modified >= 0 && modified <= kLastSecondOfYear9999)
    FUZZ_CHECK(depot::ParseHttpDate(depot::FormatHttpDate(modified)) == modified);
  return 0;
}
