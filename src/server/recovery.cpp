/*
 * Runs the rest of the chain inside a try block and turns any std::exception it throws into a
 * record on standard error. A broken or reset connection gets a short record and ends the chain
 * without a reply. Any other failure gets a timestamped record with the stack and a 500. Every
 * record goes out under g_record_lock, and RequestDump supplies the request text with credential
 * headers masked.
 */
#include "server/recovery.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <system_error>

#include "server/abnormal_stop.h"
#include "config/pipeline_mode.h"
#include "base/ascii.h"
#include "base/console.h"

namespace depot {
namespace {

// Records are written one at a time.
std::mutex g_record_lock;

// The format must take six ints in the order year, month, day, hour, minute, second; localtime_r
// keeps the conversion per thread.
std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[48];
  std::snprintf(text, sizeof text, format, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// Only a std::system_error qualifies, and its message is lowercased so the match ignores case.
bool IsBrokenConnection(const std::exception& failure) {
  if (dynamic_cast<const std::system_error*>(&failure) == nullptr) return false;
  const std::string text = AsciiLowered(failure.what());
  return text.find("broken pipe") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos;
}

bool IsMasked(std::string_view line) {
  // The name is the text before the first colon, compared case-sensitively.
  std::string_view name = line.substr(0, line.find(':'));
  return name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
}

void WriteRecord(const std::string& message) {
  // The red colour escape opens here and callers close it with the reset sequence. The record is
  // built before the lock, so the lock covers only the write.
  std::string record = "\n\n\033[31m" + LocalTime("%04d/%02d/%02d %02d:%02d:%02d") + " " + message;
  if (record.back() != '\n') record.push_back('\n');
  std::lock_guard<std::mutex> hold(g_record_lock);
  PrintToStderr(record);
}

void Recover(RequestContext& ctx, const std::exception& failure, const CallStack& stack) {
  static constexpr std::string_view kReset = "\033[0m";
  // On this path the request dump is written whatever the debug mode, and no status is sent
  // because the client cannot receive it.
  if (IsBrokenConnection(failure)) {
    WriteRecord(std::string(failure.what()) + "\n" + RequestDump(ctx.request()) + std::string(kReset));
    ctx.RecordError(failure.what());
    ctx.EndChain();
    return;
  }
  std::string message = "[Recovery] " + LocalTime("%04d/%02d/%02d - %02d:%02d:%02d") +
                        " abnormal stop recovered:\n";
  if (IsDebugMode()) message += RequestDump(ctx.request()) + "\n";
  message += std::string(failure.what()) + "\n" + stack.Format() + std::string(kReset);
  WriteRecord(message);
  // If the head has already gone out, RecordStatus keeps the old status and SendHeaderNow does
  // nothing, so only the chain ends.
  ctx.EndWithStatus(500);
}

}  // namespace

std::string RequestDump(const Request& request) {
  std::vector<std::string> lines;
  lines.push_back(request.method + " " + request.target + (request.version == 10 ? " HTTP/1.0" : " HTTP/1.1"));
  if (!request.host.empty()) lines.push_back("Host: " + request.host);
  std::vector<HeaderField> fields;
  for (const auto& field : request.headers.All()) {
    // Host is written once, from the parsed value, ahead of the sorted fields.
    if (field.name == "Host" || field.name == "Trailer") continue;
    fields.push_back(field);
  }
  // The stable sort keeps repeated fields of one name in the order they were received.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const HeaderField& a, const HeaderField& b) { return a.name < b.name; });
  for (const auto& field : fields) lines.push_back(field.name + ": " + field.value);
  std::string dump;
  for (auto& line : lines) {
    if (IsMasked(line)) line = line.substr(0, line.find(':')) + ": *";
    dump.append(line).append("\r\n");
  }
  dump.append("\r\n");
  return dump;
}

NamedHandler RecoveryMiddleware() {
  return {"depot::RecoveryMiddleware", [](RequestContext& ctx) {
            try {
              ctx.PassOn();
            } catch (const AbnormalStop& stop) {
              Recover(ctx, stop, stop.stack());
            } catch (const std::exception& failure) {
              // Raised by code that does not record its stack: the trace starts here.
              Recover(ctx, failure, CallStack::Capture());
            }
          }};
}

}  // namespace depot
