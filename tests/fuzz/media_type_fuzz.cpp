// Media types with parameters from any text (Content-Type, Content-Disposition). A type that
// parses is lower case and is what MediaTypeName gives too; parameter names are lower case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "http/media_type.h"

namespace {

bool HasUpperCase(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const depot::Result<depot::MediaType> parsed = depot::ParseMediaType(text);
  const std::string name = depot::MediaTypeName(text);
  FUZZ_CHECK(!HasUpperCase(name));
  if (!parsed) return 0;
  FUZZ_CHECK(!parsed->type.empty());
  FUZZ_CHECK(!HasUpperCase(parsed->type));
  FUZZ_CHECK(name == parsed->type);
  for (const auto& [parameter, value] : parsed->parameters) {
    FUZZ_CHECK(!HasUpperCase(parameter));
    FUZZ_CHECK(parsed->Parameter(parameter) != nullptr);
  }
  return 0;
}
