#include "server/http_server.h"

#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <thread>

#include "config/pipeline_mode.h"
#include "server/accept_loop.h"
#include "server/connection_limits.h"
#include "server/io_threads.h"
#include "server/listener.h"

namespace depot {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// After the grace period the remaining connections are ended; this much longer is left for their
// requests to unwind (remove their temporary files) before the process goes regardless.
constexpr auto kUnwindTime = std::chrono::seconds(2);
// How often the stop looks whether every connection has closed.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// The graceful stop, run on the accept loop's thread.
class GracefulStop {
 public:
  GracefulStop(IoThreads& threads, tcp::acceptor& acceptor, const Router& router, ConnectionGate& gate,
               const ConnectionLimits& limits)
      : threads_(threads), acceptor_(acceptor), router_(router), gate_(gate), limits_(limits),
        signals_(threads[0].context, SIGTERM, SIGINT, SIGHUP), poll_(threads[0].context) {
    signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (!ec) Begin(signal);
    });
  }

  ServeEnd end() const { return leftovers_ ? ServeEnd::kStoppedWithLeftovers : ServeEnd::kStopped; }

 private:
  void Begin(int signal) {
    PrintDebugLine("stopping on signal " + std::to_string(signal) + ": no new connections, requests in flight may finish");
    signals_.async_wait([](const boost::system::error_code& ec, int) {
      if (!ec) std::_Exit(1);  // a second signal: the operator wants out now
    });
    // Each thread hears of the stop before it starts the queued connections taken below (this
    // thread's own may start at once, so it is told at once).
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      IoWorker& worker = threads_[i];
      if (worker.context.get_executor().running_in_this_thread()) worker.watch.StopWhenIdle();
      else asio::post(worker.context, [&worker] { worker.watch.StopWhenIdle(); });
    }
    AcceptQueued(acceptor_, threads_, router_, limits_, gate_);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    gate_.Close();
    grace_ends_ = std::chrono::steady_clock::now() + limits_.stop_grace;
    Poll();
  }

  void Poll() {
    const auto now = std::chrono::steady_clock::now();
    if (gate_.open() == 0) return threads_.Stop();
    if (now >= grace_ends_ + kUnwindTime) {
      leftovers_ = true;
      return threads_.Stop();
    }
    if (now >= grace_ends_ && !expired_) {
      expired_ = true;
      for (std::size_t i = 0; i < threads_.size(); ++i) {
        IoWorker& worker = threads_[i];
        asio::post(worker.context, [&worker] { worker.watch.ExpireAll(); });
      }
    }
    poll_.expires_after(kStopPoll);
    poll_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Poll();
    });
  }

  IoThreads& threads_;
  tcp::acceptor& acceptor_;
  const Router& router_;
  ConnectionGate& gate_;
  const ConnectionLimits& limits_;
  asio::signal_set signals_;
  asio::steady_timer poll_;
  std::chrono::steady_clock::time_point grace_ends_;
  bool expired_ = false;
  bool leftovers_ = false;
};

}  // namespace

Result<ServeEnd> ListenAndServe(const Router& router, std::int64_t port) {
  const ConnectionLimits limits = LoadConnectionLimits();
  IoThreads threads(std::thread::hardware_concurrency());
  auto acceptor = OpenListener(threads[0].context, port);
  if (!acceptor) return acceptor.error();

  ConnectionGate gate(limits.open_connections, threads[0].context);
  GracefulStop stop(threads, *acceptor, router, gate, limits);
  std::optional<Failure> failure;
  asio::spawn(
      threads[0].context,
      [&](asio::yield_context yield) {
        if (auto accepted = RunAcceptLoop(*acceptor, threads, router, limits, gate, yield); !accepted) {
          failure = accepted.error();
          threads.Stop();
        }
      },
      asio::detached);
  threads.Run(limits.sweep_every);
  if (failure) return *failure;
  return stop.end();
}

}  // namespace depot
