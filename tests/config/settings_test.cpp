/*
 * Tests the settings layer built on the INI parser: ParseSettingsInteger's bases and underscores,
 * ParseSettingsDuration's fallback to integer nanoseconds, the mapping of section [app] onto App
 * and the echo line printed for it, the FetchAllowPrivate switch, and SettingsFailureLine.
 * LoadSettingsOrExit is run in a forked child inside a scratch folder, so its exit status, its
 * output and the local time stamp of its failure line can be checked from the parent.
 */
#include "config/settings.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "support/scratch_folder.h"

namespace depot {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// On failure an empty App comes back, so the test goes on past the failed expectation and compares
// against zero fields.
App Parsed(const std::string& text) {
  Result<App> app = ParseSettings(text);
  EXPECT_TRUE(app.ok()) << app.error().message;
  return app.ok() ? app.value() : App{};
}

TEST(ParseSettingsInteger, AcceptsEveryBaseWithUnderscoresBetweenDigits) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // A leading 0 on its own means octal, so "017" is 15 and "08" fails; 0x, 0b and 0o prefixes work
  // in either case. A single underscore may stand between digits or just after a prefix, never
  // first, last or doubled. The whole int64 range is accepted, down to "-0x8000000000000000", and
  // one step past either end fails.
  const Case cases[] = {
      {"0", 0},          {"-0", 0},         {"+8080", 8080},     {"-12", -12},
      {"0x1F90", 8080},  {"0X1f90", 8080},  {"0b101", 5},        {"0B1", 1},
      {"0o17", 15},      {"0O17", 15},      {"017", 15},         {"010", 8},
      {"00", 0},         {"8_080", 8080},   {"1_000_000", 1000000},
      {"0x_1F", 31},     {"0_7", 7},        {"0b_1_0", 2},       {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},   {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},    {"-0x8000000000000000", INT64_MIN},
      // Rejected:
      {"", std::nullopt},       {"+", std::nullopt},     {"-", std::nullopt},
      {"8080abc", std::nullopt}, {"_1", std::nullopt},   {"1_", std::nullopt},
      {"1__0", std::nullopt},   {"0_", std::nullopt},    {"0x", std::nullopt},
      {"0x_", std::nullopt},    {"08", std::nullopt},    {"0b2", std::nullopt},
      {"0o8", std::nullopt},    {"0xg", std::nullopt},   {"+-1", std::nullopt},
      {" 1", std::nullopt},     {"1 ", std::nullopt},    {"1e3", std::nullopt},
      {"1.0", std::nullopt},    {"_0x1", std::nullopt},  {"0_x1", std::nullopt},
      {"9223372036854775808", std::nullopt},  {"-9223372036854775809", std::nullopt},
      {"0x8000000000000000", std::nullopt},   {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSettingsInteger(c.text), c.value) << c.text;
}

TEST(ParseSettingsDuration, DurationTextFirstThenIntegerNanoseconds) {
  struct Case {
    const char* text;
    std::int64_t nanoseconds;
  };
  // Text is tried as a duration first and then as an integer count of nanoseconds. Negative
  // duration text gives 0 ("-1s"), while a negative integer is kept ("-60" gives -60); text that
  // is neither, such as "1.5" with no unit, gives 0.
  const Case cases[] = {
      {"60", 60},          {"1m", 60 * kSecond}, {"1.5s", 1'500'000'000},
      {"-1s", 0},          {"0", 0},             {"0s", 0},
      {"-60", -60},        {"0x10", 16},         {"1_000", 1000},
      {"1.5", 0},          {"abc", 0},           {"", 0},
      {"3000000h", 0},  // past the range: neither a duration nor an integer
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSettingsDuration(c.text), c.nanoseconds) << c.text;
}

TEST(ParseSettings, MapsSectionAppOntoTheRecord) {
  // Only keys of [app] reach the record; unknown keys and other sections are ignored. The echo
  // line lists RunMode, ServerIp, HttpPort, ReadTimeout, WriteTimeout and ApiUrl separated by
  // single spaces, with durations in duration text, so a bare 60 prints as "60ns".
  App app = Parsed(
      "# deployment settings\n"
      "[app]\n"
      "RunMode = debug\n"
      "ServerIp = 0.0.0.0\n"
      "HttpPort = 8000\n"
      "ReadTimeout = 60s\n"
      "WriteTimeout = 60\n"
      "ApiUrl = /static\n"
      "Other = ignored\n"
      "[more]\n"
      "HttpPort = 1\n");
  EXPECT_EQ(app.RunMode, "debug");
  EXPECT_EQ(app.ServerIp, "0.0.0.0");
  EXPECT_EQ(app.HttpPort, 8000);
  EXPECT_EQ(app.ReadTimeout, 60 * kSecond);
  EXPECT_EQ(app.WriteTimeout, 60);
  EXPECT_EQ(app.ApiUrl, "/static");
  EXPECT_EQ(SettingsEchoLine(app), "&{debug 0.0.0.0 8000 1m0s 60ns /static}\n");
}

TEST(ParseSettings, FieldValuesAsTheEchoLinePrintsThem) {
  struct Case {
    const char* name;
    std::string app_lines;
    const char* echo;
  };
  // Empty text fields leave two spaces side by side, as in "&{  8080 0s 0s }". A port that is not
  // a whole integer becomes 0 rather than failing the file, and a placeholder is filled before the
  // number is parsed, so "%(p)s80" gives 8080.
  const Case cases[] = {
      {"hexadecimal port", "HttpPort = 0x1F90", "&{  8080 0s 0s }\n"},
      {"octal port", "HttpPort = 010", "&{  8 0s 0s }\n"},
      {"underscore in port", "HttpPort = 8_080", "&{  8080 0s 0s }\n"},
      {"port with trailing letters", "HttpPort = 8080abc", "&{  0 0s 0s }\n"},
      {"port with a comment", "HttpPort = 8080 ; the public port", "&{  8080 0s 0s }\n"},
      {"second port line wins", "HttpPort = 1\nHttpPort = 2", "&{  2 0s 0s }\n"},
      {"timeout as bare number", "ReadTimeout = 60", "&{  0 60ns 0s }\n"},
      {"timeout in minutes", "WriteTimeout = 1m", "&{  0 0s 1m0s }\n"},
      {"negative timeout", "ReadTimeout = -1s", "&{  0 0s 0s }\n"},
      {"link cut at its fragment", "ApiUrl = http://h/p#top", "&{  0 0s 0s http://h/p}\n"},
      {"backquoted link kept whole", "ApiUrl = `http://h/p#top`", "&{  0 0s 0s http://h/p#top}\n"},
      {"quoted text", "RunMode = \"release\"", "&{release  0 0s 0s }\n"},
      {"keys are case-sensitive", "httpport = 80\nrunmode = x", "&{  0 0s 0s }\n"},
      {"placeholder from app", "host = http://a\nApiUrl = %(host)s/files", "&{  0 0s 0s http://a/files}\n"},
      {"placeholder in a number", "p = 80\nHttpPort = %(p)s80", "&{  8080 0s 0s }\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SettingsEchoLine(Parsed("[app]\n" + c.app_lines + "\n")), c.echo) << c.name;
}

TEST(ParseSettings, FetchAllowPrivateIsTrueOnlyWhenItClearlySaysSo) {
  struct Case {
    std::string app_lines;
    bool allowed;
  };
  // true, yes, on and 1 count in any letter case once a trailing comment is cut; any other text,
  // extra words included, leaves false. The key name itself is case-sensitive and never appears in
  // the echo line.
  const Case cases[] = {
      {"", false},
      {"FetchAllowPrivate = true", true},
      {"FetchAllowPrivate = TRUE", true},
      {"FetchAllowPrivate = yes", true},
      {"FetchAllowPrivate = On", true},
      {"FetchAllowPrivate = 1", true},
      {"FetchAllowPrivate = true ; for the intranet mirror", true},
      {"FetchAllowPrivate = false", false},
      {"FetchAllowPrivate = 0", false},
      {"FetchAllowPrivate = off", false},
      {"FetchAllowPrivate = ", false},
      {"FetchAllowPrivate = maybe", false},
      {"FetchAllowPrivate = 2", false},
      {"FetchAllowPrivate = true please", false},
      {"fetchallowprivate = true", false},
  };
  for (const Case& c : cases) {
    App app = Parsed("[app]\nHttpPort = 8000\n" + c.app_lines + "\n");
    EXPECT_EQ(app.FetchAllowPrivate, c.allowed) << c.app_lines;
    EXPECT_EQ(SettingsEchoLine(app), "&{  8000 0s 0s }\n") << "the key is not echoed: " << c.app_lines;
  }
  EXPECT_FALSE(Parsed("FetchAllowPrivate = true\n[app]\n").FetchAllowPrivate) << "only section [app] counts";
}

TEST(ParseSettings, PlaceholdersFallBackToDefaultButFieldsDoNot) {
  // Placeholders fall back to DEFAULT, but fields are read from [app] alone, so the HttpPort in
  // DEFAULT leaves 0. A self-reference stops after the same 99 steps as in the INI tests.
  App app = Parsed("host = http://d\nHttpPort = 80\n[app]\nApiUrl = %(host)s/files\n");
  EXPECT_EQ(app.ApiUrl, "http://d/files");
  EXPECT_EQ(app.HttpPort, 0);

  std::string loop = "ApiUrl = %(ApiUrl)s/y\n[app]\nApiUrl = %(ApiUrl)s/x\n";
  std::string expected = "%(ApiUrl)s";
  for (int i = 0; i < 99; ++i) expected += "/y";
  EXPECT_EQ(Parsed(loop).ApiUrl, expected + "/x");
}

TEST(ParseSettings, FilesWithoutSectionAppGiveZeros) {
  // Section names are matched exactly, so "[App]" and "[ app ]" are not [app].
  for (const char* text : {"", "\n\n", "[App]\nHttpPort = 80\n", "[ app ]\nHttpPort = 80\n",
                           "HttpPort = 80\nRunMode = debug\n"})
    EXPECT_EQ(SettingsEchoLine(Parsed(text)), "&{  0 0s 0s }\n") << text;
}

TEST(ParseSettings, ByteOrderMarkAndCarriageReturnsChangeNothing) {
  const std::string plain = "[app]\nRunMode = debug\nHttpPort = 8000\nReadTimeout = 1m\nApiUrl = /static\n";
  std::string crlf;
  // The CR LF copy puts "\r\n" in place of each "\n" of the plain text.
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string expected = SettingsEchoLine(Parsed(plain));
  EXPECT_EQ(expected, "&{debug  8000 1m0s 0s /static}\n");
  EXPECT_EQ(SettingsEchoLine(Parsed("\xEF\xBB\xBF" + plain)), expected);
  EXPECT_EQ(SettingsEchoLine(Parsed(crlf)), expected);
  EXPECT_EQ(SettingsEchoLine(Parsed("\xEF\xBB\xBF" + crlf)), expected);
}

TEST(ParseSettings, SyntaxErrorsFailTheWholeFile) {
  // The parser's message is passed through unchanged, line end included.
  Result<App> app = ParseSettings("[app]\nHttpPort = 80\nHttpPort\n");
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().message, "key-value delimiter not found: HttpPort\n");
}

TEST(SettingsFailureLine, StampsLocalTimeAndEndsTheLineOnce) {
  // std::tm counts years from 1900 and months from 0, so tm_mon 4 is the fifth month, shown as
  // "05". A failure text that already ends in a newline gets no second one.
  std::tm time{};
  time.tm_year = 2024 - 1900;
  time.tm_mon = 4;
  time.tm_mday = 1;
  time.tm_hour = 9;
  time.tm_min = 5;
  time.tm_sec = 3;
  EXPECT_EQ(SettingsFailureLine(time, "open conf/app.ini: no such file or directory"),
            "2024/05/01 09:05:03 Fail to parse 'conf/app.ini': open conf/app.ini: no such file or "
            "directory\n");
  EXPECT_EQ(SettingsFailureLine(time, "unclosed section: [app\n"),
            "2024/05/01 09:05:03 Fail to parse 'conf/app.ini': unclosed section: [app\n");
}

// LoadSettingsOrExit run in a child process inside `folder`, with TZ set to `zone`.
struct LoaderRun {
  // Left at -1 when the child did not exit normally.
  int exit_status = -1;
  std::string out;
  std::string err;
  std::time_t started = 0;
  std::time_t ended = 0;
};

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Output goes to files rather than pipes, so the parent may wait for the child first and read
// afterwards. In the child, status 90 means setup failed before the loader ran, and 91 means the
// load returned with values other than those the good file sets.
LoaderRun RunLoader(const std::filesystem::path& folder, const char* zone) {
  LoaderRun run;
  const auto out_path = folder / "stdout.txt";
  const auto err_path = folder / "stderr.txt";
  run.started = std::time(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
        ::chdir(folder.c_str()) != 0 || ::setenv("TZ", zone, 1) != 0)
      ::_exit(90);
    LoadSettingsOrExit();
    // Reached only after a successful load: report what the record holds through the status.
    ::_exit(AppConfig().HttpPort == 8080 && AppConfig().ApiUrl == "/static" ? 0 : 91);
  }
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
    run.exit_status = WEXITSTATUS(status);
  // started and ended bracket the child's run in whole seconds, for checking the failure line's
  // stamp.
  run.ended = std::time(nullptr);
  run.out = ReadWhole(out_path);
  run.err = ReadWhole(err_path);
  return run;
}

class LoadSettingsOrExitTest : public ::testing::Test {
 protected:
  void WriteSettings(const std::string& text) {
    // The child changes into the folder, so the loader finds this file by the relative path
    // conf/app.ini.
    std::filesystem::create_directories(folder_ / "conf");
    std::ofstream(folder_ / "conf" / "app.ini", std::ios::binary) << text;
  }

  testing::ScratchFolder folder_{"settings"};
};

// The failure line: a local time stamp, then the fixed words and the failure text.
void ExpectFailureLine(const LoaderRun& run, const std::string& failure_text) {
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  static const std::regex kShape(R"(^(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) )");
  std::smatch stamp;
  ASSERT_TRUE(std::regex_search(run.err, stamp, kShape)) << run.err;
  EXPECT_EQ(run.err.substr(stamp.length(0)), "Fail to parse 'conf/app.ini': " + failure_text);

  // The child ran with TZ fourteen hours ahead of UTC: read back as UTC, the stamp lies that far
  // after the moment of the run.
  std::tm time{};
  time.tm_year = std::stoi(stamp[1]) - 1900;
  time.tm_mon = std::stoi(stamp[2]) - 1;
  time.tm_mday = std::stoi(stamp[3]);
  time.tm_hour = std::stoi(stamp[4]);
  time.tm_min = std::stoi(stamp[5]);
  time.tm_sec = std::stoi(stamp[6]);
  // timegm reads the stamp as though it were UTC; taking off fourteen hours gives the real moment,
  // which must fall between the run's start and end.
  std::time_t shifted = ::timegm(&time) - 14 * 3600;
  EXPECT_GE(shifted, run.started);
  EXPECT_LE(shifted, run.ended);
}

TEST_F(LoadSettingsOrExitTest, MissingFileStopsWithStatusOne) {
  ExpectFailureLine(RunLoader(folder_.path(), "UTC-14"),
                    "open conf/app.ini: no such file or directory\n");
}

TEST_F(LoadSettingsOrExitTest, FolderInPlaceOfTheFileFailsTheMarkTest) {
  // A folder at the file's path makes the failure come from reading rather than opening, inside
  // the byte order mark check, as the message shows.
  std::filesystem::create_directories(folder_ / "conf" / "app.ini");
  ExpectFailureLine(RunLoader(folder_.path(), "UTC-14"), "BOM: read conf/app.ini: is a directory\n");
}

TEST_F(LoadSettingsOrExitTest, SyntaxErrorEndsTheLineOnlyOnce) {
  // The parser's message already ends in a newline, and the line must end with exactly that one.
  WriteSettings("[app]\nHttpPort\n");
  ExpectFailureLine(RunLoader(folder_.path(), "UTC-14"), "key-value delimiter not found: HttpPort\n");
}

TEST_F(LoadSettingsOrExitTest, GoodFileFillsTheRecordAndEchoesIt) {
  // The file combines a byte order mark, CR LF line ends and a hexadecimal port; exit status 0
  // means AppConfig holds port 8080 and ApiUrl "/static", and the echo line goes to standard
  // output.
  WriteSettings("\xEF\xBB\xBF[app]\r\nRunMode = debug\r\nHttpPort = 0x1F90\r\nReadTimeout = 1m\r\n"
                "WriteTimeout = 60\r\nApiUrl = /static\r\n");
  LoaderRun run = RunLoader(folder_.path(), "UTC-14");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "&{debug  8080 1m0s 60ns /static}\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace depot
