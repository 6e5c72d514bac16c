#pragma once
// Listening and serving: one io_context per core, each run by its own thread; one acceptor that
// hands new connections round-robin to the io_contexts, each connection a stackful coroutine.

#include <cstdint>

#include "base/result.h"

namespace depot {

class Router;

// Listens on every IPv4 and IPv6 address at `port` and serves until the process is ended.
// Returns only when listening fails or serving ends with an error.
Failure ListenAndServe(const Router& router, std::int64_t port);

}  // namespace depot
