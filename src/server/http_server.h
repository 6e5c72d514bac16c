#pragma once
// Listening and serving: the listener, the accept loop and the io threads put together, and the
// graceful stop on SIGTERM, SIGINT and SIGHUP.

#include <cstdint>

#include "base/result.h"

namespace depot {

class Router;

enum class ServeEnd {
  kStopped,             // stopped by a signal; every connection has closed
  kStoppedWithLeftovers // stopped by a signal; some requests were still waiting on work elsewhere
};

// Listens on every IPv4 and IPv6 address at `port` and serves until a stop signal or a failure.
// On SIGTERM, SIGINT or SIGHUP it stops accepting, closes idle connections, lets requests in flight
// finish within the grace period and then ends the rest; a second signal ends the process at once
// with status 1.
Result<ServeEnd> ListenAndServe(const Router& router, std::int64_t port);

}  // namespace depot
