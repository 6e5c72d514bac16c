#pragma once
// One client connection: reads requests (keep-alive and pipelined, in order), runs each through
// the router, streams request bodies on demand, and writes replies. While it works on requests it
// runs as a stackful coroutine, so the handlers it calls read like blocking code while other
// connections go on; between requests it waits without a stack, so idle clients cost little.

#include <boost/asio/ip/tcp.hpp>

namespace depot {

class Router;
class ConnectionGate;
struct ConnectionLimits;
struct IoWorker;

// Takes over an accepted connection, counted in `gate` already; call it on the worker's thread.
// The connection leaves the gate when it closes; a failure outside any handler ends it with a
// debug line.
void ServeConnection(boost::asio::ip::tcp::socket socket, const Router& router, const ConnectionLimits& limits,
                     IoWorker& worker, ConnectionGate& gate);

}  // namespace depot
