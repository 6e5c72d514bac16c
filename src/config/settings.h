#pragma once
// The settings record, read once at start from section [app] of conf/app.ini and only read
// afterwards. Everything here but LoadSettingsOrExit is pure.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace depot {

inline constexpr std::string_view kSettingsPath = "conf/app.ini";
inline constexpr std::string_view kSettingsSection = "app";

struct App {
  std::string RunMode;
  std::string ServerIp;
  std::int64_t HttpPort = 0;
  std::int64_t ReadTimeout = 0;   // nanoseconds
  std::int64_t WriteTimeout = 0;  // nanoseconds
  std::string ApiUrl;             // the public prefix of links to stored files
  // Whether the fetch endpoint may reach loopback, private and other internal addresses. Not in
  // the echo line.
  bool FetchAllowPrivate = false;
};

// The process-wide record: zeroed until LoadSettingsOrExit fills it, before any other thread exists.
const App& AppConfig();

// Maps section [app] of the file's text onto App. Keys are the field names, matched exactly and
// only in that section; a missing key or a value that does not convert leaves the field zero.
// Fails only when the text does not parse as INI.
Result<App> ParseSettings(std::string_view file_bytes);

// An optional sign, then decimal digits, or 0x/0X hexadecimal, 0b/0B binary, 0o/0O or a leading
// 0 octal; "_" may stand between digits or right after a base prefix; signed 64-bit range.
std::optional<std::int64_t> ParseSettingsInteger(std::string_view text);

// true, yes, on, t, y, 1 and false, no, off, f, n, 0, in any letter case; nullopt otherwise.
std::optional<bool> ParseSettingsBool(std::string_view text);

// The duration fields: a duration text above zero, zero for any other duration text, else the
// integer as nanoseconds whatever its sign, else zero.
std::int64_t ParseSettingsDuration(std::string_view text);

// "&{debug 0.0.0.0 8000 1m0s 60ns /static}\n": the fields in order, texts unquoted.
std::string SettingsEchoLine(const App& app);

// "2024/05/01 13:45:00 Fail to parse 'conf/app.ini': <failure>", with a line end unless the
// failure text already ends with one.
std::string SettingsFailureLine(const std::tm& local_time, std::string_view failure_text);

// Reads conf/app.ini from the working directory, fills AppConfig and prints the echo line on
// standard output; on any failure prints the failure line on standard error and exits with 1.
void LoadSettingsOrExit();

}  // namespace depot
