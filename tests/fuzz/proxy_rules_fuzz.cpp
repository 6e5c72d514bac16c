// Proxy choice from any environment settings and any destination. The answer is "go direct",
// the configured proxy for the destination's scheme, or a refusal; never a proxy for a scheme
// that has none configured.
//
// Input: a byte of flags (scheme, CGI), two bytes of port, then the http proxy, the https proxy,
// the NO_PROXY list and the host, separated by newlines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/fetch_settings.h"
#include "fetch/proxy_settings.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  depot::fuzz::FuzzInput input(data, size);
  const std::uint8_t flags = input.Byte();
  const int port = input.Byte() | (input.Byte() << 8);
  depot::FetchSettings settings;
  settings.http_proxy = std::string(input.Until('\n'));
  settings.https_proxy = std::string(input.Until('\n'));
  settings.no_proxy = std::string(input.Until('\n'));
  settings.cgi = flags & 2;
  const std::string_view host = input.Rest();
  const std::string_view scheme = (flags & 1) ? "https" : "http";

  const depot::ProxyRules rules(settings);
  const depot::Result<std::string> proxy = rules.ProxyFor(scheme, host, port);
  if (proxy && !proxy->empty()) FUZZ_CHECK(!((flags & 1) ? settings.https_proxy : settings.http_proxy).empty());
  // The same question gets the same answer.
  const depot::Result<std::string> again = rules.ProxyFor(scheme, host, port);
  FUZZ_CHECK(again.ok() == proxy.ok());
  if (proxy) FUZZ_CHECK(*again == *proxy);
  return 0;
}
