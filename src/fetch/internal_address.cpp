/*
 * Classifies a 16-byte address as a named kind of internal address, or nullopt for a public one.
 * IPv4 forms (mapped, compatible, NAT64) all pass their last four bytes through one IPv4 table,
 * and other addresses are judged by IPv6 prefixes. DestinationRefusal builds the refusal text from
 * IpAddressText and that kind.
 */
#include "fetch/internal_address.h"

#include <algorithm>
#include <string>

namespace depot {
namespace {

std::optional<std::string_view> Ipv4Kind(const std::uint8_t* b) {
  if (b[0] == 0) return "unspecified";  // 0.0.0.0/8 reaches the local host on Linux
  if (b[0] == 127) return "loopback";
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) return "private";
  // The mask 0xc0 keeps the top two bits, so second bytes 64 through 127 match.
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return "shared";  // carrier-grade NAT, 100.64.0.0/10
  if (b[0] == 169 && b[1] == 254) return "link-local";      // cloud metadata services live here
  if (b[0] >= 224 && b[0] < 240) return "multicast";
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return "broadcast";
  if (b[0] >= 240) return "reserved";
  return std::nullopt;
}

bool StartsWith(const IpAddress& a, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), a.begin());
}

}  // namespace

std::optional<std::string_view> InternalAddressKind(const IpAddress& a) {
  if (IsMappedIpv4(a)) return Ipv4Kind(a.data() + 12);
  if (StartsWith(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) {
    if (std::all_of(a.begin() + 12, a.begin() + 15, [](std::uint8_t b) { return b == 0; })) {
      if (a[15] == 0) return "unspecified";
      if (a[15] == 1) return "loopback";
    }
    return Ipv4Kind(a.data() + 12);  // IPv4-compatible, ::a.b.c.d
  }
  if (StartsWith(a, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return Ipv4Kind(a.data() + 12);  // NAT64
  if (a[0] == 0xff) return "multicast";
  // fc00::/7: the mask 0xfe drops the lowest bit, so first bytes fc and fd both match.
  if ((a[0] & 0xfe) == 0xfc) return "unique-local";
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return "link-local";
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return "site-local";
  return std::nullopt;
}

std::string DestinationRefusal(const IpAddress& address, std::string_view kind) {
  std::string reason = "destination not allowed: ";
  reason.append(IpAddressText(address)).append(" is an internal address (").append(kind).append(")");
  return reason;
}

}  // namespace depot
