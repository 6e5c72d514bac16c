#pragma once
// The addresses an outbound fetch must not reach unless the operator allows internal hosts:
// whatever is not a public unicast address, so that a client cannot make depot read from its
// own machine or the network it sits in.

#include <optional>
#include <string_view>

#include "fetch/ip_address.h"

namespace depot {

// The kind of internal address ("loopback", "private", "link-local", ...), or nullopt for a
// public one. IPv4 embedded in IPv6 (mapped, compatible, NAT64) counts as its IPv4 address.
std::optional<std::string_view> InternalAddressKind(const IpAddress& address);

// The reason a fetch gives when it refuses such an address.
std::string DestinationRefusal(const IpAddress& address, std::string_view kind);

}  // namespace depot
