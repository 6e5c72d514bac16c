#include "server/accept_loop.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "base/console.h"
#include "base/duration_text.h"
#include "base/system_error_text.h"
#include "config/pipeline_mode.h"
#include "server/connection_limits.h"
#include "server/http_connection.h"
#include "server/io_threads.h"

namespace depot {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accept failures that pass (out of descriptors or memory): wait and try again.
bool IsTransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// Accept failures that concern only the connection being accepted.
bool IsConnectionAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec.value() == EPROTO || ec.value() == EPERM ||
         ec == asio::error::try_again || ec == asio::error::interrupted;
}

// A pause that starts at 5 ms and doubles up to 1 s while failures go on; each pause is one
// back-off period and prints one line.
class Backoff {
 public:
  explicit Backoff(const asio::any_io_executor& executor) : timer_(executor) {}
  void Reset() { pause_ = std::chrono::milliseconds(0); }
  // `line` gets "; retrying in <pause>" and a line end.
  void Pause(const std::string& line, bool debug_only, asio::yield_context yield) {
    pause_ = pause_.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause_ * 2, std::chrono::milliseconds(1000));
    std::string text = line + "; retrying in " + FormatDuration(std::chrono::nanoseconds(pause_).count());
    if (debug_only) PrintDebugLine(text);
    else PrintToStderr(text + "\n");
    timer_.expires_after(pause_);
    boost::system::error_code ignored;
    timer_.async_wait(yield[ignored]);
  }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds pause_{0};
};

// Hands the connection to its io thread; fails when it cannot (no memory, most likely), and then
// the socket is closed. The connection counts as open from here, so that the stop never takes a
// connection not yet started for none.
Result<void> StartConnection(tcp::socket socket, IoWorker& worker, const Router& router,
                             const ConnectionLimits& limits, ConnectionGate& gate) {
  gate.Enter();
  try {
    asio::post(worker.context, [&router, &limits, &gate, &worker, socket = std::move(socket)]() mutable {
      ServeConnection(std::move(socket), router, limits, worker, gate);
    });
    return {};
  } catch (const std::exception& failure) {
    gate.Leave();
    return Failure{failure.what(), {}};
  }
}

}  // namespace

void AcceptQueued(tcp::acceptor& acceptor, IoThreads& threads, const Router& router, const ConnectionLimits& limits,
                  ConnectionGate& gate) {
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  for (int taken = 0; !ec && taken < 100000; ++taken) {
    IoWorker& worker = threads.Next();
    tcp::socket socket = acceptor.accept(worker.context, ec);
    if (!ec) (void)StartConnection(std::move(socket), worker, router, limits, gate);
    else if (IsConnectionAcceptError(ec) && ec != asio::error::try_again) ec.clear();
  }
}

Result<void> RunAcceptLoop(tcp::acceptor& acceptor, IoThreads& threads, const Router& router,
                           const ConnectionLimits& limits, ConnectionGate& gate, asio::yield_context yield) {
  Backoff backoff(acceptor.get_executor());
  while (gate.WaitForRoom(yield)) {
    try {
      IoWorker& worker = threads.Next();
      boost::system::error_code ec;
      tcp::socket socket = acceptor.async_accept(worker.context, yield[ec]);
      if (!acceptor.is_open()) return {};  // the stop closed it
      if (ec) {
        if (IsConnectionAcceptError(ec)) continue;
        if (!IsTransientAcceptError(ec)) {
          boost::system::error_code ignored;
          return Failure{"accept tcp [::]:" + std::to_string(acceptor.local_endpoint(ignored).port()) + ": " +
                             SystemReason(ec.value()),
                         {}};
        }
        // The listen queue still holds the connection: retrying at once would spin.
        backoff.Pause("http: Accept error: " + SystemReason(ec.value()), true, yield);
        continue;
      }
      if (auto started = StartConnection(std::move(socket), worker, router, limits, gate); !started) {
        backoff.Pause("http: cannot set up a connection: " + started.error().message, false, yield);
        continue;
      }
      backoff.Reset();
    } catch (const std::exception& failure) {
      // Accepting itself ran out of something (memory, most likely): wait and go on.
      backoff.Pause(std::string("http: Accept error: ") + failure.what(), false, yield);
    }
  }
  return {};
}

}  // namespace depot
