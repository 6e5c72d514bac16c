#include "server/client_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "base/ascii.h"

namespace depot {
namespace {

// The first item of a forwarding header, if every item is an address.
std::optional<std::string> FromForwardingHeader(const std::string* header) {
  if (header == nullptr || header->empty()) return std::nullopt;
  std::string_view items = *header;
  std::optional<std::string_view> first;
  while (true) {
    std::size_t comma = items.find(',');
    std::string_view item = TrimAsciiSpace(items.substr(0, comma));
    if (!IsIpAddress(item)) return std::nullopt;
    if (!first) first = item;
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  return std::string(*first);
}

}  // namespace

bool IsIpAddress(std::string_view text) {
  char copy[INET6_ADDRSTRLEN + 1];
  if (text.size() >= sizeof copy) return false;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  in6_addr address{};
  return inet_pton(AF_INET, copy, &address) == 1 || inet_pton(AF_INET6, copy, &address) == 1;
}

std::string ClientAddress(const Request& request) {
  std::string_view peer = TrimAsciiSpace(request.peer_address);
  std::size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = peer.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return {};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return {};  // an IPv6 address without brackets is no host:port pair
  }
  if (!IsIpAddress(host)) return {};
  for (const char* name : {"X-Forwarded-For", "X-Real-IP"})
    if (auto forwarded = FromForwardingHeader(request.Header(name))) return *forwarded;
  // The connection writes the peer's address in canonical form already (IPv4-mapped as IPv4).
  return std::string(host);
}

}  // namespace depot
