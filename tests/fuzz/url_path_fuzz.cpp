// URL-path cleaning and escaping over any bytes. A cleaned path is clean: cleaning it again
// changes nothing, it has no empty or "." segments, no trailing slash, and ".." only at the
// front of a relative path. Escaping reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "base/percent_encoding.h"
#include "http/url_path.h"

namespace {

void CheckClean(std::string_view original, const std::string& cleaned) {
  FUZZ_CHECK(!cleaned.empty());
  FUZZ_CHECK(depot::CleanPath(cleaned) == cleaned);
  const bool rooted = !original.empty() && original[0] == '/';
  FUZZ_CHECK(rooted == (cleaned[0] == '/'));
  if (cleaned == "/" || cleaned == ".") return;
  FUZZ_CHECK(cleaned.back() != '/');
  std::string_view rest = cleaned;
  if (rooted) rest.remove_prefix(1);
  bool leading = true;  // still among the leading ".." segments of a relative path
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    FUZZ_CHECK(!segment.empty());
    FUZZ_CHECK(segment != ".");
    if (segment == "..") FUZZ_CHECK(!rooted && leading);
    else leading = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  CheckClean(path, depot::CleanPath(path));

  const std::string escaped = depot::PercentEncodePath(path);
  FUZZ_CHECK(depot::PercentDecode(escaped) == std::string(path));
  for (unsigned char c : depot::PercentEncodeNonAscii(path)) FUZZ_CHECK(c < 0x80);

  if (const auto decoded = depot::PercentDecode(path)) {
    FUZZ_CHECK(decoded->size() <= path.size());
    CheckClean(*decoded, depot::CleanPath(*decoded));
  }
  return 0;
}
