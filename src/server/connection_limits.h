#pragma once
// How long depot waits for slow and idle clients, and how many connections it holds at once.
// Every time limit counts only while depot waits on the client: none cuts a transfer that moves.

#include <chrono>
#include <cstddef>

namespace depot {

struct ConnectionLimits {
  // The whole request head, counted from its first byte (or from the accept).
  std::chrono::milliseconds head{60'000};
  // A request body that sends no byte for this long.
  std::chrono::milliseconds body_idle{60'000};
  // A reply the client takes no byte of for this long.
  std::chrono::milliseconds write_stall{60'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds keep_alive_idle{75'000};
  // After SIGTERM or SIGINT, how long requests in flight may take to finish.
  std::chrono::milliseconds stop_grace{30'000};
  // Once stopping, how long a connection that has not sent its first request may still send it
  // (a proxy writes its request right after connecting).
  std::chrono::milliseconds last_call{1'000};
  // How often expired connections are looked for.
  std::chrono::milliseconds sweep_every{1'000};
  // Open connections at most; 0 until worked out from the descriptor limit (see OpenConnectionCap).
  std::size_t open_connections = 0;
};

// The limits above. For tests only, DEPOT_TEST_TIME_LIMIT_MS=N sets every time limit to N
// milliseconds, so that tests of the limits run in seconds; it is not a setting.
ConnectionLimits LoadConnectionLimits();

// Connections beyond the cap wait in the listen queue, so that the descriptors uploads, stored files
// and fetches need are never taken by idle clients: a quarter of the descriptor limit is kept back,
// at most 512.
std::size_t OpenConnectionCap();

}  // namespace depot
