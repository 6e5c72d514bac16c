/*
 * Counts open connections across io threads and makes the accept coroutine sleep on a timer that
 * never expires while the count is at the cap. Leave or Close cancels the timer to wake it.
 */
#include "server/connection_gate.h"

#include <boost/asio/post.hpp>

namespace depot {

namespace asio = boost::asio;

ConnectionGate::ConnectionGate(std::size_t cap, asio::io_context& accept_context)
    : cap_(cap), accept_context_(accept_context), room_(accept_context) {}

void ConnectionGate::Leave() {
  // fetch_sub gives the old count, so only a drop from exactly the cap wakes the loop. The cancel
  // is posted to the accept thread, which owns the timer.
  if (open_.fetch_sub(1, std::memory_order_relaxed) == cap_)
    asio::post(accept_context_, [this] { room_.cancel(); });
}

bool ConnectionGate::WaitForRoom(asio::yield_context yield) {
  while (!closed_ && open() >= cap_) {
    room_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    room_.async_wait(yield[ignored]);
  }
  return !closed_;
}

void ConnectionGate::Close() {
  closed_ = true;
  room_.cancel();
}

}  // namespace depot
