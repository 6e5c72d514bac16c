/*
 * Opens one listening TCP socket on the IPv6 wildcard address with IPv6-only turned off, so it
 * serves both families. Each failing step returns a Failure naming the port, the step and the
 * system reason, with the code carried in the generic category.
 */
#include "server/listener.h"

#include <boost/asio/ip/v6_only.hpp>

#include "base/system_error_text.h"

namespace depot {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<tcp::acceptor> OpenListener(asio::io_context& context, std::int64_t port) {
  // Checked before the cast to unsigned short below, which would wrap a value such as 70000; port
  // 0 passes and lets the system choose.
  if (port < 0 || port > 65535) return Failure{"listen tcp: address " + std::to_string(port) + ": invalid port", {}};
  auto failed = [port](std::string_view step, const boost::system::error_code& ec) {
    return Failure{"listen tcp :" + std::to_string(port) + ": " + std::string(step) + ": " + SystemReason(ec.value()),
                   std::error_code(ec.value(), std::generic_category())};
  };
  tcp::acceptor acceptor(context);
  const tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return failed("socket", ec);
  // One socket for both families: IPv4 clients arrive as mapped addresses.
  if (acceptor.set_option(asio::ip::v6_only(false), ec); ec) return failed("setsockopt IPV6_V6ONLY", ec);
  // Lets a restarted server bind the port again while old connections are still in TIME_WAIT.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return failed("setsockopt SO_REUSEADDR", ec);
  if (acceptor.bind(endpoint, ec); ec) return failed("bind", ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed("listen", ec);
  return acceptor;
}

}  // namespace depot
