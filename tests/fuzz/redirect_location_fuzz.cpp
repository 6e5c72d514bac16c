// A redirect's Location, any text, resolved against one of a few addresses a fetch may be at.
// What resolves is an absolute address, and resolving that address again leads to itself.
//
// Input: a byte choosing the address being fetched, then the Location.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/redirect_location.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr const char* kBases[] = {
    "http://127.0.0.1:8080/dir/page.html?x=1#top",
    "https://user:secret@example.test/a/b/c",
    "http://[::1]:9000/",
    "https://example.test",
    "http://example.test/%E2%82%AC/../x;y?q=%20",
};

// A handle for `url`; null when libcurl rejects it.
CURLU* Parsed(const std::string& url) {
  CURLU* handle = curl_url();
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    curl_url_cleanup(handle);
    return nullptr;
  }
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  depot::fuzz::FuzzInput input(data, size);
  const std::string base_url = kBases[input.Byte() % std::size(kBases)];
  const std::string_view location = input.Rest();

  CURLU* base = Parsed(base_url);
  FUZZ_CHECK(base != nullptr);
  const depot::Result<depot::ResolvedLocation> resolved = depot::ResolveLocation(base, location);
  if (!resolved) {
    FUZZ_CHECK(!resolved.error().message.empty());
  } else if (location.find('\0') == std::string_view::npos) {
    const std::string& url = resolved->url;
    FUZZ_CHECK(!url.empty());
    CURLU* alone = Parsed(url);  // absolute: it needs no base
    FUZZ_CHECK(alone != nullptr);
    curl_url_cleanup(alone);
    const depot::Result<depot::ResolvedLocation> again = depot::ResolveLocation(base, url);
    if (again) FUZZ_CHECK(again->url == url);
  }
  curl_url_cleanup(base);
  return 0;
}
