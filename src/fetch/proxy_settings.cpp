/*
 * Turns FetchSettings into a proxy choice per request. The constructor splits the NO_PROXY list
 * once into a wildcard flag and exact-address, CIDR and domain-suffix entries. ProxyFor picks the
 * proxy by scheme and refuses an HTTP proxy under CGI. It then asks GoesDirect, which matches the
 * host and port against those entries. Localhost and loopback addresses go direct whatever the
 * list holds.
 */
#include "fetch/proxy_settings.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/ascii.h"

namespace depot {
namespace {

// A proxy written without a scheme ("proxy:3128") means an HTTP proxy.
std::string ProxyUrl(std::string_view value) {
  value = TrimAsciiSpace(value);
  // An empty value stays empty, which ProxyFor reads as no proxy; a value that already has "://"
  // is kept as written.
  if (value.empty() || value.find("://") != std::string_view::npos) return std::string(value);
  return "http://" + std::string(value);
}

bool IsLoopback(const IpAddress& a) {
  if (IsMappedIpv4(a)) return a[12] == 127;
  // Outside the mapped form, only ::1 counts: fifteen zero bytes, then 1.
  return std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; }) && a[15] == 1;
}

// Compares bit by bit from the most significant bit; a prefix of 0 matches any address. For
// example, bit 9 reads byte 1 with mask 0x80 >> 1 = 0x40.
bool InRange(const std::array<std::uint8_t, 16>& address, const std::array<std::uint8_t, 16>& network,
             int prefix_bits) {
  for (int bit = 0; bit < prefix_bits; ++bit) {
    int mask = 0x80 >> (bit % 8);
    if ((address[bit / 8] & mask) != (network[bit / 8] & mask)) return false;
  }
  return true;
}

// "host:port" or "[v6]:port" split; without a well-formed port the whole entry is the host.
struct HostAndPort {
  std::string_view host;
  std::string_view port;
};
HostAndPort SplitEntry(std::string_view entry) {
  if (entry.starts_with('[')) {
    std::size_t close = entry.find(']');
    if (close != std::string_view::npos && entry.size() > close + 1 && entry[close + 1] == ':')
      return {entry.substr(1, close - 1), entry.substr(close + 2)};
    // "[::1]" with nothing after the bracket gives host "::1" and no port; any other text after
    // ']' that does not start with ':' keeps the whole entry as the host.
    if (close == entry.size() - 1) return {entry.substr(1, close - 1), {}};
    return {entry, {}};
  }
  std::size_t colon = entry.find(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) return {entry, {}};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

}  // namespace

ProxyRules::ProxyRules(const FetchSettings& settings)
    : http_proxy_(ProxyUrl(settings.http_proxy)), https_proxy_(ProxyUrl(settings.https_proxy)), cgi_(settings.cgi) {
  std::string_view list = settings.no_proxy;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry = AsciiLowered(TrimAsciiSpace(list.substr(0, comma)));
    // Moves past the comma; the last entry leaves the list empty, which ends the loop.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      all_direct_ = true;
      continue;
    }
    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      auto network = ParseIpAddress(std::string_view(entry).substr(0, slash));
      std::string_view bits_text = std::string_view(entry).substr(slash + 1);
      int bits = -1;
      auto [end, error] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
      // An entry with a bad network, a bad bit count or trailing text is skipped without error.
      if (!network || error != std::errc{} || end != bits_text.data() + bits_text.size()) continue;
      int width = IsMappedIpv4(*network) && entry.find(':') == std::string::npos ? 32 : 128;
      if (bits < 0 || bits > width) continue;
      ranges_.push_back({*network, bits + (128 - width)});
      continue;
    }
    HostAndPort parts = SplitEntry(entry);
    if (parts.host.empty()) continue;
    if (auto address = ParseIpAddress(parts.host)) {
      addresses_.push_back({*address, std::string(parts.port)});
      continue;
    }
    std::string_view host = parts.host;
    // "*.foo.com" loses the star and acts like ".foo.com". A name without a leading dot gets one
    // added and matches itself too, so "foo.com" becomes suffix ".foo.com" with matches_itself
    // true.
    if (host.starts_with("*.")) host.remove_prefix(1);
    bool matches_itself = !host.starts_with('.');
    std::string suffix = matches_itself ? "." : "";
    suffix.append(host);
    domains_.push_back({std::move(suffix), matches_itself, std::string(parts.port)});
  }
}

bool ProxyRules::GoesDirect(std::string_view host_text, int port) const {
  std::string host = AsciiLowered(TrimAsciiSpace(host_text));
  if (host == "localhost") return true;
  auto address = ParseIpAddress(host);
  // Localhost and loopback are checked before all_direct_ and the entries, so they go direct even
  // with an empty list.
  if (address && IsLoopback(*address)) return true;
  if (all_direct_) return true;
  std::string port_text = std::to_string(port);
  // An entry without a port matches any port.
  auto port_matches = [&](const std::string& wanted) { return wanted.empty() || wanted == port_text; };
  if (address) {
    for (const auto& entry : addresses_)
      if (entry.address == *address && port_matches(entry.port)) return true;
    // Ranges never carry a port, so they match on the address alone.
    for (const auto& entry : ranges_)
      if (InRange(*address, entry.network, entry.prefix_bits)) return true;
  }
  for (const auto& entry : domains_) {
    // The host must be longer than the suffix, so "a.foo.com" matches ".foo.com". The name
    // "foo.com" itself is matched only by comparing with the suffix minus its dot.
    bool below = host.size() > entry.suffix.size() && host.ends_with(entry.suffix);
    bool itself = entry.matches_itself && std::string_view(host) == std::string_view(entry.suffix).substr(1);
    if ((below || itself) && port_matches(entry.port)) return true;
  }
  return false;
}

Result<std::string> ProxyRules::ProxyFor(std::string_view scheme, std::string_view host, int port) const {
  const std::string* proxy = nullptr;
  // Any other scheme leaves proxy null, and the request goes direct.
  if (scheme == "https") {
    proxy = &https_proxy_;
  } else if (scheme == "http") {
    proxy = &http_proxy_;
    // In a CGI program HTTP_PROXY may come from a client's "Proxy:" request header, so it is
    // never trusted there.
    if (cgi_ && !proxy->empty())
      return Failure{"refusing to use HTTP_PROXY value in CGI environment", {}};
  }
  // The CGI refusal above comes first, so it fails even for a host that would go direct.
  if (proxy == nullptr || proxy->empty() || GoesDirect(host, port)) return std::string();
  return *proxy;
}

}  // namespace depot
