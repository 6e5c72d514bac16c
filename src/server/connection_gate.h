#pragma once
// The count of open connections that every io thread keeps, and the accept loop's wait for room
// below the cap.

#include <atomic>
#include <cstddef>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

namespace depot {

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

}  // namespace depot
