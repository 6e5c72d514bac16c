/*
 * Prints one access-log line per request, with the time, status, latency, client, method, path and
 * any errors the handlers recorded. The middleware times everything after it in the chain through
 * PassOn, so it should be registered before the handlers it measures. It reads the status and
 * errors only after they return. Whether to colour the output is decided once, when the middleware
 * is made: only when stdout is a terminal and TERM is not "dumb".
 */
#include "service/access_log.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "service/client_address.h"
#include "service/duration_text.h"
#include "support/console.h"
#include "support/quoted_text.h"

namespace depot {
namespace {

std::string_view StatusColour(int status) {
  // 1xx and 3xx share one look. Everything from 500 up, and any code below 100, falls to red.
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
  // An unlisted method gets the reset sequence, which means no colour.
  return "\033[0m";
}

void PadLeft(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
}

void PadRight(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  if (text.size() < width) out.append(width - text.size(), ' ');
}

bool ColourWanted() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

}  // namespace

std::string FormatAccessLogLine(const AccessLogEntry& entry, bool colour) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(entry.end_time);
  std::tm local{};
  // The stamp uses local time; localtime_r writes into the caller's struct instead of a shared
  // one.
  localtime_r(&seconds, &local);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d - %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  char status[8];
  // "%3d" right-aligns the status in three columns.
  std::snprintf(status, sizeof status, "%3d", entry.status);

  std::int64_t latency = entry.latency_ns;
  constexpr std::int64_t kMinute = 60'000'000'000;
  // Above one minute the latency is cut to whole seconds: 61.234 s becomes 61 s, so FormatDuration
  // prints no fraction.
  if (latency > kMinute) latency -= latency % 1'000'000'000;

  std::string line;
  line.reserve(128 + entry.path.size());
  line.append("[DEPOT] ").append(stamp).append(" |");
  if (colour) line.append(StatusColour(entry.status));
  line.append(" ").append(status).append(" ");
  if (colour) line.append("\033[0m");
  line.append("| ");
  // The padding only widens a column; longer values are appended in full and push the columns that
  // follow.
  PadLeft(line, FormatDuration(latency), 13);
  line.append(" | ");
  PadLeft(line, entry.client_address, 15);
  line.append(" |");
  if (colour) line.append(MethodColour(entry.method));
  line.append(" ");
  PadRight(line, entry.method, 7);
  line.append(" ");
  if (colour) line.append("\033[0m");
  line.append(" ");
  AppendQuotedText(line, entry.path);
  line.append("\n");
  // The errors are numbered from "Error #01", one per line after the main line.
  if (entry.errors != nullptr) {
    int number = 1;
    for (const auto& message : *entry.errors) {
      char label[32];
      std::snprintf(label, sizeof label, "Error #%02d: ", number++);
      line.append(label).append(message).append("\n");
    }
  }
  return line;
}

NamedHandler AccessLogMiddleware() {
  const bool colour = ColourWanted();
  return {"depot::AccessLogMiddleware", [colour](RequestContext& ctx) {
            const auto start = std::chrono::steady_clock::now();
            const Request& request = ctx.request();
            std::string path = request.path;
            // "?" is appended only when the query is non-empty, so a bare "?" in the request does
            // not show in the log.
            if (!request.raw_query.empty()) path.append("?").append(request.raw_query);

            // Everything below runs once the rest of the chain has returned.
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
            // This points into ctx; it is read at once by the formatting on the next line.
            entry.errors = &ctx.Errors();
            PrintToStdout(FormatAccessLogLine(entry, colour));
          }};
}

}  // namespace depot
