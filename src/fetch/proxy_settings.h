#pragma once
// The proxy choice for one outbound request, made from the environment's proxy settings alone:
// no I/O, so every rule can be checked as a table.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/fetch_settings.h"
#include "fetch/ip_address.h"
#include "base/result.h"

namespace depot {

class ProxyRules {
 public:
  // Parses the NO_PROXY list once: comma-separated host names, domain suffixes (".foo.com"
  // matches only below foo.com, "foo.com" also foo.com itself, "*.foo.com" like ".foo.com"),
  // IP addresses, CIDR ranges, each optionally with ":port", or "*" for everything.
  explicit ProxyRules(const FetchSettings& settings);

  // The proxy URL for a request to scheme://host:port ("" to go direct), or a failure whose
  // message is the reason when the configured proxy must not be used. `host` is without the
  // brackets of an IPv6 literal; `port` is the effective one (80 or 443 when none is written).
  Result<std::string> ProxyFor(std::string_view scheme, std::string_view host, int port) const;

 private:
  using Address = IpAddress;
  struct AddressEntry {
    Address address;
    std::string port;  // "" for any port
  };
  struct RangeEntry {
    Address network;
    int prefix_bits;  // counted over the 16-byte form
  };
  struct DomainEntry {
    std::string suffix;  // always starts with '.'
    bool matches_itself;  // "foo.com" written without the leading dot
    std::string port;
  };

  bool GoesDirect(std::string_view host, int port) const;

  std::string http_proxy_;
  std::string https_proxy_;
  bool cgi_;
  bool all_direct_ = false;
  std::vector<AddressEntry> addresses_;
  std::vector<RangeEntry> ranges_;
  std::vector<DomainEntry> domains_;
};

}  // namespace depot
