#pragma once
// IPv4 and IPv6 addresses in one 16-byte form, IPv4 kept IPv4-mapped (::ffff:a.b.c.d), so that
// both families compare and classify alike.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace depot {

using IpAddress = std::array<std::uint8_t, 16>;

// An IPv4 dotted quad or an IPv6 literal without brackets or zone; nullopt for anything else.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address; nullopt for other families.
std::optional<IpAddress> IpAddressOf(const sockaddr* address);

bool IsMappedIpv4(const IpAddress& address);

// Dotted quad for IPv4-mapped addresses, the usual IPv6 text otherwise.
std::string IpAddressText(const IpAddress& address);

}  // namespace depot
