#include "server/socket_write.h"

#include <array>

namespace depot {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

boost::system::error_code WriteEveryPiece(tcp::socket& socket, std::span<const std::string_view> pieces,
                                          const WaitWritable& wait_writable) {
  // Pieces go out in batches of this many buffers, one system call each when the socket keeps up.
  std::array<asio::const_buffer, 16> buffers;
  std::size_t next = 0;  // the first piece not yet in a batch
  while (next < pieces.size()) {
    std::size_t count = 0;
    for (; next < pieces.size() && count < buffers.size(); ++next)
      if (!pieces[next].empty()) buffers[count++] = asio::buffer(pieces[next].data(), pieces[next].size());
    std::size_t first = 0;
    while (first < count) {
      boost::system::error_code ec;
      std::size_t sent = socket.write_some(std::span(buffers.data() + first, count - first), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if ((ec = wait_writable())) return ec;
        continue;
      }
      if (ec) return ec;
      while (first < count && sent >= buffers[first].size()) sent -= buffers[first++].size();
      if (first < count) buffers[first] += sent;
    }
  }
  return {};
}

}  // namespace depot
