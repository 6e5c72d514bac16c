// Request framing end to end: every head or body whose framing depot could read differently from
// a proxy in front of it is refused, and nothing sent after it on the connection is executed.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"

namespace depot::testing {
namespace {

using FramingTest = SharedServerTest;

// Sent after every case on the same connection: it must never be answered.
constexpr std::string_view kSecond = "OPTIONS /second-request HTTP/1.1\r\nHost: x\r\n\r\n";

// The statuses of every response on the connection, read until the server closes it.
std::vector<int> StatusesUntilClose(TestConnection& connection) {
  std::vector<int> statuses;
  try {
    for (;;) statuses.push_back(connection.ReadResponse().status);
  } catch (const std::runtime_error&) {
  }
  return statuses;
}

std::string Chunked(std::string_view head_fields) {
  return "PUT /none HTTP/1.1\r\nHost: x\r\n" + std::string(head_fields) + "\r\n";
}

// A chunked upload that the handler reads, so that the body's framing is what gets refused.
std::string ChunkedUpload(std::string_view body) {
  return "POST /upload_img HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Content-Type: multipart/form-data; boundary=b\r\n\r\n" + std::string(body);
}

TEST_F(FramingTest, DoubtfulFramingIsRefusedAndNothingAfterItIsExecuted) {
  const std::string big(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"chunked twice", Chunked("Transfer-Encoding: chunked, chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n", 400},
      {"xchunked", Chunked("Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n", 400},
      {"identity with a length", Chunked("Transfer-Encoding: identity\r\nContent-Length: 5\r\n") + "0\r\n\r\n", 400},
      {"empty coding", Chunked("Transfer-Encoding: \r\nContent-Length: 0\r\n"), 400},
      {"chunked with a length", Chunked("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n", 400},
      {"unknown coding", Chunked("Transfer-Encoding: gzip\r\n"), 501},
      {"unknown coding before chunked", Chunked("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", 501},
      {"chunked not last", Chunked("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + "0\r\n\r\n", 400},
      {"chunked in HTTP/1.0", "PUT /none HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"no Host", "OPTIONS /a HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "OPTIONS /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"empty Host", "OPTIONS /a HTTP/1.1\r\nHost: \r\n\r\n", 400},
      {"Host list", "OPTIONS /a HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
      {"Host with a path", "OPTIONS /a HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"two Hosts in HTTP/1.0", "OPTIONS /a HTTP/1.0\r\nHost: x\r\nHost: y\r\nConnection: keep-alive\r\n\r\n", 400},
      {"GET *", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET * with a query", "GET *?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"OPTIONS * with a query", "OPTIONS *?x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown expectation", "OPTIONS /a HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n", 417},
      {"HTTP/2.0 request line", "OPTIONS /a HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"malformed chunk size", ChunkedUpload("zz\r\nhello\r\n0\r\n\r\n"), 400},
      {"64 KiB chunk extension", ChunkedUpload("5;a=" + big + "\r\nhello\r\n0\r\n\r\n"), 400},
      {"64 KiB of leading zeros", ChunkedUpload(std::string(64 * 1024, '0') + "5\r\nhello\r\n0\r\n\r\n"), 400},
      {"64 KiB trailer field", ChunkedUpload("5\r\nhello\r\n0\r\nX-Trailer: " + big + "\r\n\r\n"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection connection(port());
    connection.Send(c.request + std::string(kSecond));
    EXPECT_EQ(StatusesUntilClose(connection), std::vector<int>{c.status});
  }
  ASSERT_TRUE(server_->WaitForStdout("/upload_img"));
  EXPECT_EQ(server_->Stdout().find("/second-request"), std::string::npos) << server_->Stdout();
}

TEST_F(FramingTest, LenientButSafeFormsAreServed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"HTTP/1.2 is served as 1.1", "OPTIONS /a HTTP/1.2\r\nHost: x\r\n\r\n", 204},
      {"100-continue from HTTP/1.0 is ignored", "OPTIONS /a HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", 204},
      {"bare OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 204},
      {"Host with a port", "OPTIONS /a HTTP/1.1\r\nHost: example.org:8080\r\n\r\n", 204},
      {"IPv6 Host", "OPTIONS /a HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 204},
      {"chunked in any case", Chunked("Transfer-Encoding: Chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n", 404},
      {"short chunk extension", Chunked("Transfer-Encoding: chunked\r\n") + "5;name=value\r\nhello\r\n0\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection connection(port());
    connection.Send(c.request);
    HttpResponse response = connection.ReadResponse();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.status_line.substr(0, 8), c.request.find("HTTP/1.0") != std::string::npos ? "HTTP/1.0" : "HTTP/1.1");
  }
}

TEST_F(FramingTest, AMalformedBodyAHandlerReadsIsAnswered400AndLoggedSo) {
  TestConnection connection(port());
  connection.Send(ChunkedUpload("5\r\nhello\r\nnot-a-size\r\n"));
  HttpResponse response = connection.ReadResponse();
  EXPECT_EQ(response.status, 400);
  ASSERT_NE(response.Header("Connection"), nullptr);
  EXPECT_EQ(*response.Header("Connection"), "close");
  EXPECT_TRUE(connection.ClosedByServer());
  ASSERT_TRUE(server_->WaitForStdout("POST     \"/upload_img\""));
  EXPECT_TRUE(std::regex_search(server_->Stdout(), std::regex(R"(\| 400 \|[^\n]*POST     "/upload_img"\n)")))
      << server_->Stdout();
}

}  // namespace
}  // namespace depot::testing

namespace depot::testing {
namespace {

TEST(ConnectionDebugLinesTest, AConnectionEndedWhileReadingAHeadLeavesOneDebugLine) {
  ServerProcess server(ServerOptions{.mode = "debug"});
  {
    TestConnection garbage(server.port());
    garbage.Send("GARBAGE\r\n\r\n");
    EXPECT_EQ(garbage.ReadResponse().status, 400);
  }
  {
    TestConnection cut(server.port());
    cut.Send("OPTIONS /a HTTP/1.1\r\nHo");
    cut.CloseWrite();
    EXPECT_TRUE(cut.ClosedByServer());
  }
  {
    TestConnection clean(server.port());  // closed between requests: the ordinary end, no line
    clean.Send("OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(clean.ReadResponse().status, 204);
  }
  ASSERT_TRUE(server.WaitForStdout("partial message"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string out = server.Stdout();
  const std::regex line(R"(\[DEPOT-debug\] http: connection 127\.0\.0\.1:\d+ ended reading a request head: ([^\n]*)\n)");
  std::vector<std::string> reasons;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    reasons.push_back((*it)[1]);
  EXPECT_EQ(reasons.size(), 2u) << out;
}

}  // namespace
}  // namespace depot::testing
