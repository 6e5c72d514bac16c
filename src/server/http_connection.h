#pragma once
// One client connection: reads requests (keep-alive and pipelined, in order), runs each through
// the router, streams request bodies on demand, and writes replies. Runs as a stackful coroutine,
// so the handlers it calls read like blocking code while other connections go on.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>

namespace depot {

class Router;
class ConnectionWatch;
struct ConnectionLimits;

// Serves the connection until it closes; a failure outside any handler ends it with a debug line.
void ServeConnection(boost::asio::ip::tcp::socket socket, const Router& router, const ConnectionLimits& limits,
                     ConnectionWatch& watch, boost::asio::yield_context yield);

}  // namespace depot
