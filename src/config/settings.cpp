/*
 * Reads conf/app.ini, parses it as INI and maps section [app] onto the App record, which lives in
 * a function-local static that AppConfig hands out read-only. LoadSettingsOrExit sets the order.
 * It reads the file, then parses it. On any failure it prints a timestamped line on standard error
 * and exits with 1. On success it stores the record, then echoes it. The integer, duration and
 * boolean converters are pure and are shared by the field mapping.
 */
#include "config/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/ascii.h"
#include "base/duration_text.h"
#include "config/ini_file.h"
#include "base/console.h"
#include "base/system_error_text.h"

namespace depot {
namespace {

App& StoredAppConfig() {
  static App app;
  return app;
}

// Digits and letters in either case map to 0–35. Anything else gives 99, which is above every
// base, so the caller's digit >= base check rejects it.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// The whole file. The first read doubles as the test for a byte-order mark, and its failure
// (the path names a folder, say) is reported as such.
Result<std::string> ReadSettingsFile(std::string_view path_view) {
  std::string path(path_view);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathFailure("open", path, errno);
  std::string bytes;
  char buffer[16384];
  bool first_read = true;
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Failure failure = PathFailure("read", path, errno);
      // Only a failure of the very first read gets the "BOM: " prefix, such as the error for a
      // path that names a folder. Later read failures are reported plainly.
      if (first_read) failure.message.insert(0, "BOM: ");
      ::close(fd);
      return failure;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    first_read = false;
  }
  ::close(fd);
  return bytes;
}

}  // namespace

const App& AppConfig() { return StoredAppConfig(); }

std::optional<std::int64_t> ParseSettingsInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // Any text of two or more characters that starts with 0 takes a prefix. "0x1F" is 31 and "017"
  // is octal 15. "08" fails because 8 is not an octal digit. A lone "0" stays decimal zero.
  if (text.size() >= 2 && text[0] == '0') {
    prefixed = true;
    switch (AsciiLower(text[1])) {
      case 'x': base = 16; text.remove_prefix(2); break;
      case 'b': base = 2; text.remove_prefix(2); break;
      case 'o': base = 8; text.remove_prefix(2); break;
      default: base = 8; text.remove_prefix(1); break;  // the leading 0 is the octal prefix
    }
  }

  // The limit is 2^63, the magnitude of INT64_MIN, so "-9223372036854775808" passes. Positive
  // values are cut to 2^63−1 after the loop.
  constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;
  enum class Last { kNothing, kPrefix, kDigit, kUnderscore };
  Last last = prefixed ? Last::kPrefix : Last::kNothing;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c == '_') {
      // An underscore needs a digit or a base prefix right before it, so "_1" and "1__2" fail
      // while "0x_ff" passes.
      if (last != Last::kDigit && last != Last::kPrefix) return std::nullopt;
      last = Last::kUnderscore;
      continue;
    }
    int digit = DigitValue(c);
    if (digit >= base) return std::nullopt;
    // This ensures magnitude * base + digit stays at or below 2^63, so the unsigned arithmetic
    // never wraps.
    if (magnitude > (kMagnitudeLimit - static_cast<std::uint64_t>(digit)) / base) return std::nullopt;
    magnitude = magnitude * base + static_cast<std::uint64_t>(digit);
    last = Last::kDigit;
  }
  if (last != Last::kDigit) return std::nullopt;  // no digits, or a final "_"
  // The unsigned subtraction wraps to the two's-complement pattern, so a magnitude of 2^63 becomes
  // INT64_MIN and 5 becomes -5.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  if (magnitude > kMagnitudeLimit - 1) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t ParseSettingsDuration(std::string_view text) {
  // Duration text wins over a plain integer, and a zero or negative duration becomes 0. Only text
  // that ParseDuration rejects reaches the integer parser, which keeps its sign and gives 0 on
  // failure.
  if (std::optional<std::int64_t> duration = ParseDuration(text)) return *duration > 0 ? *duration : 0;
  return ParseSettingsInteger(text).value_or(0);
}

std::optional<bool> ParseSettingsBool(std::string_view text) {
  // Lowering makes "TRUE" and "Yes" match. The text is not trimmed here.
  const std::string lower = AsciiLowered(text);
  for (std::string_view yes : {"true", "yes", "on", "t", "y", "1"})
    if (lower == yes) return true;
  for (std::string_view no : {"false", "no", "off", "f", "n", "0"})
    if (lower == no) return false;
  return std::nullopt;
}

Result<App> ParseSettings(std::string_view file_bytes) {
  Result<IniFile> file = ParseIniFile(file_bytes);
  if (!file) return file.error();
  auto value = [&](std::string_view key) { return file->Value(kSettingsSection, key); };

  App app;
  if (auto text = value("RunMode")) app.RunMode = std::move(*text);
  if (auto text = value("ServerIp")) app.ServerIp = std::move(*text);
  // Any signed 64-bit value is kept as it is. Text that does not parse gives 0.
  if (auto text = value("HttpPort")) app.HttpPort = ParseSettingsInteger(*text).value_or(0);
  if (auto text = value("ReadTimeout")) app.ReadTimeout = ParseSettingsDuration(*text);
  if (auto text = value("WriteTimeout")) app.WriteTimeout = ParseSettingsDuration(*text);
  if (auto text = value("ApiUrl")) app.ApiUrl = std::move(*text);
  // Anything unclear keeps the safe side.
  if (auto text = value("FetchAllowPrivate")) app.FetchAllowPrivate = ParseSettingsBool(*text).value_or(false);
  return app;
}

std::string SettingsEchoLine(const App& app) {
  std::string line = "&{";
  line.append(app.RunMode).append(" ").append(app.ServerIp).append(" ");
  line.append(std::to_string(app.HttpPort)).append(" ");
  AppendDuration(line, app.ReadTimeout);
  line.append(" ");
  AppendDuration(line, app.WriteTimeout);
  line.append(" ").append(app.ApiUrl).append("}\n");
  return line;
}

std::string SettingsFailureLine(const std::tm& local_time, std::string_view failure_text) {
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets. With a four-digit year the
  // stamp is 20 characters.
  int length = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                             local_time.tm_year + 1900, local_time.tm_mon + 1, local_time.tm_mday,
                             local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
  std::string line(stamp, static_cast<std::size_t>(length));
  line.append("Fail to parse '").append(kSettingsPath).append("': ").append(failure_text);
  if (!failure_text.ends_with('\n')) line.push_back('\n');
  return line;
}

void LoadSettingsOrExit() {
  Result<std::string> bytes = ReadSettingsFile(kSettingsPath);
  // A read failure is carried in the same Result, so both kinds of failure share one
  // print-and-exit path.
  Result<App> app = bytes ? ParseSettings(*bytes) : Result<App>(bytes.error());
  if (!app) {
    ::tzset();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    PrintToStderr(SettingsFailureLine(local, app.error().message));
    std::exit(1);
  }
  // The record is stored before the echo, so the echo line shows exactly what AppConfig returns
  // from now on.
  StoredAppConfig() = std::move(app).value();
  PrintToStdout(SettingsEchoLine(AppConfig()));
}

}  // namespace depot
