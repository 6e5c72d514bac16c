// Duration text: any text either gives no duration or one whose printed form reads back to it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration_text.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = depot::ParseDuration(text)) {
    const std::string printed = depot::FormatDuration(*parsed);
    FUZZ_CHECK(depot::ParseDuration(printed) == parsed);
  }
  // Every 64-bit count of nanoseconds prints as text that reads back to it.
  if (size >= 8) {
    depot::fuzz::FuzzInput input(data, size);
    const auto nanoseconds = static_cast<std::int64_t>(input.Word());
    FUZZ_CHECK(depot::ParseDuration(depot::FormatDuration(nanoseconds)) == nanoseconds);
  }
  return 0;
}
