#pragma once
// The client address the access log prints: the forwarding headers first (every peer counts as a
// trusted proxy), else the peer's own address.

#include <string>
#include <string_view>

#include "server/request_context.h"

namespace depot {

std::string ClientAddress(const Request& request);

// Whether the text is an IPv4 or IPv6 address (no zone, no brackets).
bool IsIpAddress(std::string_view text);

}  // namespace depot
