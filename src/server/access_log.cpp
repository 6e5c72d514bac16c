/*
 * Times each request through the rest of the handler chain and prints one access log line for it,
 * with status, latency, client address, method and the path with its query. Columns are padded to
 * fixed character widths. When stdout is a terminal whose TERM is not "dumb", the status and
 * method get ANSI colours. Any errors recorded on the request follow on numbered lines.
 */
#include "server/access_log.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "server/client_address.h"
#include "base/decimal_text.h"
#include "base/duration_text.h"
#include "base/console.h"
#include "base/quoted_text.h"

namespace depot {
namespace {

// Background colour by status class; anything outside 100–499, 5xx and odd values alike, gets red.
std::string_view StatusColour(int status) {
  if (status >= 100 && status < 200) return "\033[90;47m";
  if (status >= 200 && status < 300) return "\033[97;42m";
  if (status >= 300 && status < 400) return "\033[90;47m";
  if (status >= 400 && status < 500) return "\033[90;43m";
  return "\033[97;41m";
}

std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return "\033[97;44m";
  if (method == "POST") return "\033[97;46m";
  if (method == "PUT") return "\033[90;43m";
  if (method == "DELETE") return "\033[97;41m";
  if (method == "PATCH") return "\033[97;42m";
  if (method == "HEAD") return "\033[97;45m";
  if (method == "OPTIONS") return "\033[90;47m";
  return "\033[0m";
}

// Widths count characters, not bytes: "1.5µs" is five wide.
std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "µ" is C2 B5, so only C2
  // counts.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

void PadLeft(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t count = CharacterCount(text);
  // Text already at or beyond the width is appended whole, never cut.
  if (count < width) out.append(width - count, ' ');
  out.append(text);
}

void PadRight(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  const std::size_t count = CharacterCount(text);
  if (count < width) out.append(width - count, ' ');
}

bool ColourWanted() {
  const char* term = std::getenv("TERM");
  // An unset TERM still allows colour; only a non-terminal stdout or TERM "dumb" turns it off.
  return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

// "2024/05/06 - 13:14:15" in local time, formatted once per second per thread.
std::string_view LocalStamp(std::chrono::system_clock::time_point when) {
  // Per-thread cache, so the returned view points into this thread's buffer and stays valid only
  // until this thread formats a different second.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[32];
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  if (seconds != cached_second) {
    std::tm local{};
    localtime_r(&seconds, &local);
    std::snprintf(cached, sizeof cached, "%04d/%02d/%02d - %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cached_second = seconds;
  }
  return cached;
}

}  // namespace

std::string FormatAccessLogLine(const AccessLogEntry& entry, bool colour) {
  std::int64_t latency = entry.latency_ns;
  constexpr std::int64_t kMinute = 60'000'000'000;
  // Latencies over one minute drop their sub-second part: 61.234 s becomes 61 s.
  if (latency > kMinute) latency -= latency % 1'000'000'000;

  std::string line;
  line.reserve(160 + entry.path.size());
  line.append("[DEPOT] ").append(LocalStamp(entry.end_time)).append(" |");
  if (colour) line.append(StatusColour(entry.status));
  line.push_back(' ');
  PadLeft(line, DecimalText(entry.status), 3);
  line.push_back(' ');
  if (colour) line.append("\033[0m");
  line.append("| ");
  std::string latency_string;
  AppendDuration(latency_string, latency);
  PadLeft(line, latency_string, 13);
  line.append(" | ");
  PadLeft(line, entry.client_address, 15);
  line.append(" |");
  if (colour) line.append(MethodColour(entry.method));
  line.push_back(' ');
  PadRight(line, entry.method, 7);
  line.push_back(' ');
  if (colour) line.append("\033[0m");
  line.push_back(' ');
  AppendQuotedText(line, entry.path);
  line.push_back('\n');
  if (entry.errors != nullptr) {
    int number = 1;
    for (const auto& message : *entry.errors) {
      line.append("Error #");
      // Numbers below 10 get a leading zero: "Error #01", …, "Error #09", then "Error #10".
      if (number < 10) line.push_back('0');
      line.append(std::to_string(number++)).append(": ").append(message).push_back('\n');
    }
  }
  return line;
}

NamedHandler AccessLogMiddleware() {
  const bool colour = ColourWanted();
  // Whether to colour is decided once, when the middleware is built, not per request.
  return {"depot::AccessLogMiddleware", [colour](RequestContext& ctx) {
            const auto start = std::chrono::steady_clock::now();
            const Request& request = ctx.request();
            std::string path = request.path;
            // The path and query are copied before the chain runs.
            if (!request.raw_query.empty()) path.append("?").append(request.raw_query);

            // The measured latency covers every later middleware and the handler.
            ctx.PassOn();

            AccessLogEntry entry;
            entry.end_time = std::chrono::system_clock::now();
            entry.latency_ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            entry.status = ctx.Status();
            entry.client_address = ClientAddress(request);
            entry.method = request.method;
            entry.path = std::move(path);
            // Points into the context, which outlives this call, so the list is read in place
            // rather than copied.
            entry.errors = &ctx.Errors();
            PrintToStdout(FormatAccessLogLine(entry, colour));
          }};
}

}  // namespace depot
