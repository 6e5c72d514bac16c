#pragma once
// The listening socket: every IPv4 and IPv6 address at one port.

#include <cstdint>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"

namespace depot {

// Opens, configures, binds and listens, checking each step; a failure names the step.
Result<boost::asio::ip::tcp::acceptor> OpenListener(boost::asio::io_context& context, std::int64_t port);

}  // namespace depot
