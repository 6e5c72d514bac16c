// The access-log line: its columns, padding, quoting, colours and error lines.
#include <gtest/gtest.h>

#include <chrono>

#include "server/access_log.h"

namespace depot {
namespace {

// errors is passed by pointer and not copied into the entry, so the vector must still exist when
// the line is formatted.
std::string Line(int status, std::int64_t latency_ns, std::string client, std::string method, std::string path,
                 const std::vector<std::string>* errors = nullptr, bool colour = false) {
  AccessLogEntry entry;
  entry.end_time = std::chrono::system_clock::now();
  entry.status = status;
  entry.latency_ns = latency_ns;
  entry.client_address = std::move(client);
  entry.method = std::move(method);
  entry.path = std::move(path);
  entry.errors = errors;
  std::string line = FormatAccessLogLine(entry, colour);
  // The tag and the local time change from run to run. Cutting at the first " |" keeps only the
  // columns that the expected strings fix.
  return line.substr(line.find(" |"));  // past the tag and the local time
}

TEST(AccessLogTest, ColumnsPadAndQuoteAsTheLineShows) {
  EXPECT_EQ(Line(200, 1'503'212, "127.0.0.1", "POST", "/upload_img"),
            " | 200 |    1.503212ms |       127.0.0.1 | POST     \"/upload_img\"\n");
  // The IPv6 address is wider than the client column, so it is printed whole and pushes the later
  // columns right. Quotes, backslashes and the newline in the path are escaped inside the quotes.
  EXPECT_EQ(Line(404, 850, "2001:db8:85a3::8a2e:370:7334", "GET", "/a\"b\\c\n"),
            " | 404 |         850ns | 2001:db8:85a3::8a2e:370:7334 | GET      \"/a\\\"b\\\\c\\n\"\n");
  // Over a minute the latency is cut to whole seconds.
  EXPECT_EQ(Line(200, 65'400'000'000, "", "OPTIONS", "/"), " | 200 |          1m5s |                 | OPTIONS  \"/\"\n");
  // The invalid byte in the path is written as a \xff escape, while the valid UTF-8 after it is
  // kept raw; a latency of one nanosecond prints as 1ns.
  EXPECT_EQ(Line(200, 1, "1.2.3.4", "GET", "/\xff\xe4\xb8\xad"),
            " | 200 |           1ns |         1.2.3.4 | GET      \"/\\xff中\"\n");
}

TEST(AccessLogTest, ErrorsFollowTheLineNumbered) {
  std::vector<std::string> errors = {"write tcp: broken pipe", "second"};
  // Each error follows on its own line, numbered from 01 with two digits; 1000 ns prints as 1µs.
  EXPECT_EQ(Line(200, 1000, "::1", "GET", "/x", &errors),
            " | 200 |           1µs |             ::1 | GET      \"/x\"\nError #01: write tcp: broken pipe\nError #02: second\n");
}

// 204 and 500 get different colour pairs around the padded status. A method with no colour of its
// own, such as BREW, is wrapped in reset codes on both sides.
TEST(AccessLogTest, ColoursWrapStatusAndMethod) {
  EXPECT_EQ(Line(204, 1000, "::1", "OPTIONS", "/", nullptr, true),
            " |\033[97;42m 204 \033[0m|           1µs |             ::1 |\033[90;47m OPTIONS \033[0m \"/\"\n");
  EXPECT_EQ(Line(500, 1000, "::1", "BREW", "/", nullptr, true),
            " |\033[97;41m 500 \033[0m|           1µs |             ::1 |\033[0m BREW    \033[0m \"/\"\n");
}

}  // namespace
}  // namespace depot
