#include "server/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace depot {

ConnectionLimits LoadConnectionLimits() {
  ConnectionLimits limits;
  limits.open_connections = OpenConnectionCap();
  const char* text = std::getenv("DEPOT_TEST_TIME_LIMIT_MS");
  long long ms = 0;
  if (text == nullptr || std::from_chars(text, text + std::strlen(text), ms).ec != std::errc() || ms <= 0)
    return limits;
  const std::chrono::milliseconds limit(ms);
  limits.head = limits.body_idle = limits.write_stall = limits.keep_alive_idle = limits.stop_grace = limit;
  limits.last_call = std::min(limits.last_call, limit);
  limits.sweep_every = std::clamp(limit / 10, std::chrono::milliseconds(10), limits.sweep_every);
  return limits;
}

std::size_t OpenConnectionCap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  // Idle connections need no descriptor beyond their socket, and a few hundred requests at work at
  // once is plenty to keep room for: a high limit goes to connections almost whole.
  const std::size_t kept_back = std::min<std::size_t>(descriptors / 4, 512);
  return std::max<std::size_t>(descriptors - kept_back, 16);
}

}  // namespace depot
