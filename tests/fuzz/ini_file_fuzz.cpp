// The settings-file parser over any bytes, then every value read with its placeholders filled
// in (which must end: the filling is bounded however the values refer to each other). A parsed
// file lists each section once, and every key it lists can be read.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "config/ini_file.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const depot::Result<depot::IniFile> parsed = depot::ParseIniFile(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(parsed->Section(depot::IniFile::kDefaultSection) != nullptr);
  std::set<std::string> names;
  for (const depot::IniSection& section : parsed->sections()) {
    FUZZ_CHECK(names.insert(section.name()).second);
    FUZZ_CHECK(parsed->Section(section.name()) == &section);
    for (const depot::IniKey& key : section.keys()) {
      FUZZ_CHECK(section.RawValue(key.name) != nullptr);
      FUZZ_CHECK(parsed->Value(section.name(), key.name).has_value());
    }
  }
  return 0;
}
