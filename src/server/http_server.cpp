#include "server/http_server.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/duration_text.h"
#include "server/http_connection.h"
#include "base/console.h"
#include "base/system_error_text.h"

namespace depot {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Stacks are reserved, not committed: a connection costs only the pages its calls touch.
constexpr std::size_t kCoroutineStackSize = 256 * 1024;

std::string ListenError(std::int64_t port, std::string_view op, const boost::system::error_code& ec) {
  return "listen tcp :" + std::to_string(port) + ": " + std::string(op) + ": " + SystemReason(ec.value());
}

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

}  // namespace

Failure ListenAndServe(const Router& router, std::int64_t port) {
  if (port < 0 || port > 65535)
    return Failure{"listen tcp: address " + std::to_string(port) + ": invalid port", {}};

  const unsigned thread_count = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < thread_count; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));

  tcp::acceptor acceptor(*contexts[0]);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Failure{ListenError(port, "socket", ec), {}};
  acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Failure{ListenError(port, "bind", ec), {}};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failure{ListenError(port, "listen", ec), {}};

  Failure serve_failure;
  asio::spawn(
      *contexts[0],
      [&](asio::yield_context yield) {
        std::size_t next = 0;
        auto pause = std::chrono::milliseconds(0);
        asio::steady_timer timer(*contexts[0]);
        for (;;) {
          asio::io_context& target = *contexts[next];
          next = (next + 1) % contexts.size();
          boost::system::error_code accept_error;
          tcp::socket socket = acceptor.async_accept(target, yield[accept_error]);
          if (accept_error) {
            if (IsConnectionAcceptError(accept_error)) continue;
            if (!IsTransientAcceptError(accept_error)) {
              serve_failure = Failure{"accept tcp [::]:" + std::to_string(port) + ": " +
                                          SystemReason(accept_error.value()),
                                      {}};
              for (auto& context : contexts) context->stop();
              return;
            }
            pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(pause * 2, std::chrono::milliseconds(1000));
            PrintToStderr("http: Accept error: " + SystemReason(accept_error.value()) + "; retrying in " +
                          FormatDuration(std::chrono::nanoseconds(pause).count()) + "\n");
            timer.expires_after(pause);
            timer.async_wait(yield[accept_error]);
            continue;
          }
          pause = std::chrono::milliseconds(0);
          auto executor = socket.get_executor();
          asio::spawn(
              executor, std::allocator_arg, boost::context::protected_fixedsize_stack(kCoroutineStackSize),
              [&router, socket = std::move(socket)](asio::yield_context connection_yield) mutable {
                try {
                  ServeConnection(std::move(socket), router, connection_yield);
                } catch (const std::exception&) {
                  // A failure outside any handler ends this connection only.
                }
              },
              asio::detached);
        }
      },
      asio::detached);

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& context : contexts) guards.push_back(asio::make_work_guard(*context));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < thread_count; ++i) threads.emplace_back([&contexts, i] { contexts[i]->run(); });
  contexts[0]->run();
  for (auto& context : contexts) context->stop();
  for (auto& thread : threads) thread.join();
  return serve_failure;
}

}  // namespace depot
