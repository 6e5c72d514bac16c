// Content sniffing over any leading bytes: always a type, never a read past what it was given,
// and only the first kSniffLength bytes decide it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "http/content_sniffing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const std::string_view type = depot::SniffContentType(head);
  FUZZ_CHECK(!type.empty());
  FUZZ_CHECK(type == depot::SniffContentType(head.substr(0, depot::kSniffLength)));
  return 0;
}
