// The JSON reader over any bytes. What it accepts must write out with CompactJson and read back
// to the very same text: reading and writing agree on every value the reader can produce.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "json/compact_json.h"
#include "json/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const depot::JsonDocument document = depot::ReadPostedDocument(text);
  const depot::JsonDocument::Kind kind = document.root().kind();
  FUZZ_CHECK(kind == depot::JsonDocument::Kind::kNull || kind == depot::JsonDocument::Kind::kObject);
  const std::string written = depot::CompactJson(document);
  const std::string again = depot::CompactJson(depot::ReadPostedDocument(written));
  FUZZ_CHECK(again == written);
  return 0;
}
