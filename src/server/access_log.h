#pragma once
// One line per request on standard output, written when the rest of the chain has returned.

#include <chrono>
#include <string>

#include "server/request_context.h"

namespace depot {

// Colour is decided once, here: only when standard output is a terminal and TERM is not "dumb".
NamedHandler AccessLogMiddleware();

struct AccessLogEntry {
  std::chrono::system_clock::time_point end_time;
  int status = 0;
  std::int64_t latency_ns = 0;
  std::string client_address;
  std::string method;
  std::string path;  // with "?" and the raw query when there was one
  const std::vector<std::string>* errors = nullptr;
};

// The whole line, error lines included.
std::string FormatAccessLogLine(const AccessLogEntry& entry, bool colour);

}  // namespace depot
