// Addresses given to the outbound client, from any text. An address that parses is shown in a
// form that parses again to the same parts (the password masked), and one that passes the fetch
// checks is http or https with a host and a port of digits only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/fetch_url.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const depot::Result<depot::FetchUrl> parsed = depot::ParseFetchUrl(text);
  const depot::Result<depot::FetchUrl> checked = depot::CheckFetchAddress(text);
  FUZZ_CHECK(parsed.ok() || !checked.ok());
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message.empty());
    return 0;
  }
  const depot::FetchUrl& url = *parsed;
  const std::string shown = depot::ShownFetchUrl(url);
  const depot::Result<depot::FetchUrl> again = depot::ParseFetchUrl(shown);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(depot::ShownFetchUrl(*again) == shown);
  FUZZ_CHECK(again->scheme == url.scheme && again->host == url.host && again->port == url.port);
  FUZZ_CHECK(again->path == url.path && again->query == url.query && again->fragment == url.fragment);
  FUZZ_CHECK(again->user == url.user && again->has_password == url.has_password);
  if (!url.has_password) FUZZ_CHECK(again->password == url.password);

  if (checked) {
    FUZZ_CHECK(checked->scheme == "http" || checked->scheme == "https");
    FUZZ_CHECK(!depot::BareHost(*checked).empty());
    for (char c : checked->port) FUZZ_CHECK(c >= '0' && c <= '9');
  }
  return 0;
}
