#pragma once
// One client connection: reads requests (keep-alive and pipelined, in order), runs each through
// the router, streams request bodies on demand, and writes replies. Runs as a stackful coroutine,
// so the handlers it calls read like blocking code while other connections go on.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>

namespace depot {

class Router;

void ServeConnection(boost::asio::ip::tcp::socket socket, const Router& router,
                     boost::asio::yield_context yield);

}  // namespace depot
