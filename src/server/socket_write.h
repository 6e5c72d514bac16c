#pragma once
// The one gathered write of a connection: every piece, in order, however many there are and
// however the socket splits them.

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <span>
#include <string_view>

namespace depot {

// Suspends the caller until the socket can take more bytes; an error (a stalled write's time
// limit, say) ends the write.
using WaitWritable = std::function<boost::system::error_code()>;

// Writes every piece (empty ones are skipped) to a non-blocking socket, waiting through
// `wait_writable` only while the socket's send buffer is full. Gives the first error, if any.
boost::system::error_code WriteEveryPiece(boost::asio::ip::tcp::socket& socket,
                                          std::span<const std::string_view> pieces,
                                          const WaitWritable& wait_writable);

}  // namespace depot
