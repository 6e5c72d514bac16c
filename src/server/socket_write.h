#pragma once
// The one gathered write of a connection: every piece, in order, however many there are and
// however the socket splits them.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <span>
#include <string_view>

namespace depot {

// Writes every piece (empty ones are skipped) to a non-blocking socket, suspending the calling
// coroutine only while the socket's send buffer is full. Gives the first error, if any.
boost::system::error_code WriteEveryPiece(boost::asio::ip::tcp::socket& socket,
                                          std::span<const std::string_view> pieces,
                                          const boost::asio::yield_context& yield);

}  // namespace depot
