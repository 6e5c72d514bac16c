#pragma once
// The accept loop: takes connections off the listen queue and starts each as a coroutine on the
// next io thread. It survives every failure: a connection that cannot be set up is closed, a
// shortage of descriptors or memory makes it pause and retry, and at the cap on open connections
// it waits, leaving new clients in the listen queue, until one closes.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>

#include "base/result.h"
#include "server/connection_gate.h"

namespace depot {

class IoThreads;
class Router;
struct ConnectionLimits;

// Takes every connection already in the listen queue, without waiting and whatever the cap: the
// stop calls it before closing the acceptor, which would reset them unanswered.
void AcceptQueued(boost::asio::ip::tcp::acceptor& acceptor, IoThreads& threads, const Router& router,
                  const ConnectionLimits& limits, ConnectionGate& gate);

// Accepts until the acceptor is closed (the stop) or fails for good; the failure is returned.
Result<void> RunAcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, IoThreads& threads, const Router& router,
                           const ConnectionLimits& limits, ConnectionGate& gate, boost::asio::yield_context yield);

}  // namespace depot
