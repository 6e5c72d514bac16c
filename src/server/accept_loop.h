#pragma once
// The accept loop: takes connections off the listen queue and starts each as a coroutine on the
// next io thread. It survives every failure: a connection that cannot be set up is closed, a
// shortage of descriptors or memory makes it pause and retry, and at the cap on open connections
// it waits, leaving new clients in the listen queue, until one closes.

#include <atomic>
#include <cstddef>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/result.h"

namespace depot {

class IoThreads;
class Router;
struct ConnectionLimits;

// Open connections, counted by every io thread; the accept loop waits while they are at the cap.
class ConnectionGate {
 public:
  ConnectionGate(std::size_t cap, boost::asio::io_context& accept_context);
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  void Enter() { open_.fetch_add(1, std::memory_order_relaxed); }
  void Leave();  // from any thread
  // Waits (on the accept loop's thread) until there is room or Close is called; gives whether there is.
  bool WaitForRoom(boost::asio::yield_context yield);
  void Close();  // on the accept loop's thread

 private:
  const std::size_t cap_;
  boost::asio::io_context& accept_context_;
  std::atomic<std::size_t> open_{0};
  boost::asio::steady_timer room_;
  bool closed_ = false;
};

// Takes every connection already in the listen queue, without waiting and whatever the cap: the
// stop calls it before closing the acceptor, which would reset them unanswered.
void AcceptQueued(boost::asio::ip::tcp::acceptor& acceptor, IoThreads& threads, const Router& router,
                  const ConnectionLimits& limits, ConnectionGate& gate);

// Accepts until the acceptor is closed (the stop) or fails for good; the failure is returned.
Result<void> RunAcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, IoThreads& threads, const Router& router,
                           const ConnectionLimits& limits, ConnectionGate& gate, boost::asio::yield_context yield);

}  // namespace depot
