// The connection's gathered write: every piece arrives, in order, whatever their number and size.
#include "server/socket_write.h"

#include <gtest/gtest.h>

#include <boost/asio/spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

namespace depot {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Written {
  std::string received;
  boost::system::error_code error;
};

// Writes the pieces from one end of a loopback connection with a small send buffer, so that large
// writes have to wait for the reader, and gives what the other end read.
Written WriteOverLoopback(const std::vector<std::string>& texts) {
  const std::vector<std::string_view> pieces(texts.begin(), texts.end());
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  server.set_option(asio::socket_base::send_buffer_size(4096));
  server.non_blocking(true);

  Written written;
  std::thread reader([&] {
    char buffer[8192];
    boost::system::error_code ec;
    while (!ec) {
      const std::size_t n = client.read_some(asio::buffer(buffer), ec);
      written.received.append(buffer, n);
    }
  });
  asio::spawn(
      io,
      [&](asio::yield_context yield) {
        written.error = WriteEveryPiece(server, pieces, [&] {
          boost::system::error_code ec;
          server.async_wait(tcp::socket::wait_write, yield[ec]);
          return ec;
        });
        boost::system::error_code ignored;
        server.shutdown(tcp::socket::shutdown_send, ignored);
      },
      asio::detached);
  io.run();
  reader.join();
  return written;
}

TEST(SocketWriteTest, EveryPieceArrivesInOrder) {
  std::vector<std::string> five = {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "", "\r\n", "body", "-tail"};
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(std::to_string(i) + ",");
  std::vector<std::string> large;  // far more than the socket takes at once, across batches
  for (int i = 0; i < 20; ++i) large.push_back(std::string(100'000 + i, static_cast<char>('a' + i)));

  for (const auto& pieces : {five, many, large}) {
    std::string expected;
    for (const auto& piece : pieces) expected += piece;
    const Written written = WriteOverLoopback(pieces);
    EXPECT_FALSE(written.error) << written.error.message();
    ASSERT_EQ(written.received.size(), expected.size()) << pieces.size() << " pieces";
    EXPECT_TRUE(written.received == expected) << pieces.size() << " pieces";
  }
}

TEST(SocketWriteTest, NothingToWriteIsNoError) {
  const Written written = WriteOverLoopback({"", ""});
  EXPECT_FALSE(written.error);
  EXPECT_EQ(written.received, "");
}

}  // namespace
}  // namespace depot
