// The pure head checks: a head is parsed from memory as the connection does it, then completed.
#include "server/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace depot {
namespace {

// Parses `head` (a whole request head) and completes it; gives the refusal's status code, 0 when
// the head is accepted, -1 when the parser itself rejects it.
int HeadStatus(std::string head, Request* out = nullptr) {
  Request request;
  RequestParser parser(request);
  // The head size limit is raised to 1 << 20 = 1048576 bytes, so a size limit plays no part in any
  // of these cases.
  parser.header_limit(1 << 20);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  // A later 1.x minor version first fails with bad_version; when ServeLaterMinorVersionAs11
  // accepts the raw bytes, a fresh parser reads the same head into the same request, and the test
  // below sees version 11 afterwards.
  if (ec == boost::beast::http::error::bad_version && ServeLaterMinorVersionAs11(std::span(head.data(), head.size()))) {
    RequestParser again(request);
    again.put(boost::asio::buffer(head), ec);
  }
  // need_more only means the parser still expects body bytes after a complete head, as with a
  // chunked POST; any other error is a parser rejection and gives -1.
  if (ec && ec != boost::beast::http::error::need_more) return -1;
  // An empty refusal means the head is accepted; otherwise its first three characters are the
  // status, so a refusal starting "400" gives 400.
  std::string refusal = CompleteRequestHead(request);
  if (out != nullptr) *out = request;
  return refusal.empty() ? 0 : std::stoi(refusal.substr(0, 3));
}

// HTTP/1.0 may leave Host out, but any Host given must be exactly one value: a missing 1.1 Host, a
// repeat even with the same value, an empty value, a slash, a comma list or user info all give
// 400.
TEST(CompleteRequestHead, HostMustBeOneValidValue) {
  struct Case {
    const char* head;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: example.org\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: example.org:8080\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0},
      {"GET / HTTP/1.0\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadStatus(c.head), c.status) << c.head;
}

// chunked matches in any case and empty list items are skipped; a repeated chunked, parameters, an
// empty value, a space inside the token or identity beside Content-Length give 400, while unknown
// codings give 501.
TEST(CompleteRequestHead, OnlyALoneFinalChunkedFramesABody) {
  struct Case {
    const char* fields;
    int status;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", 0},
      {"Transfer-Encoding: CHUNKED\r\n", 0},
      {"Transfer-Encoding: , chunked\r\n", 0},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: chunked;x=1\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: ch unked\r\n", 400},
      {"Transfer-Encoding: identity\r\nContent-Length: 3\r\n", 400},
      {"Transfer-Encoding: xchunked\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: gzip;q=1\r\n", 501},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HeadStatus(std::string("POST / HTTP/1.1\r\nHost: x\r\n") + c.fields + "\r\n"), c.status) << c.fields;
  // The same chunked framing from an HTTP/1.0 client is refused with 400.
  EXPECT_EQ(HeadStatus("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"), 400);
}

// Only OPTIONS with a bare "*" is accepted and keeps "*" as its path; another method or any query,
// even an empty one, gives 400.
TEST(CompleteRequestHead, TheAsteriskIsForABareOptionsOnly) {
  Request request;
  EXPECT_EQ(HeadStatus("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", &request), 0);
  EXPECT_EQ(request.path, "*");
  for (const char* head : {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "GET *?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
                           "OPTIONS *?x HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS *? HTTP/1.1\r\nHost: x\r\n\r\n"})
    EXPECT_EQ(HeadStatus(head), 400) << head;
}

TEST(CompleteRequestHead, LaterMinorVersionsAreServedAsHttp11) {
  Request request;
  EXPECT_EQ(HeadStatus("GET / HTTP/1.2\r\nHost: x\r\n\r\n", &request), 0);
  EXPECT_EQ(request.version, 11u);
  EXPECT_EQ(HeadStatus("GET / HTTP/1.9\r\nHost: x\r\n\r\n"), 0);
  // Other majors, and the version text elsewhere in the line, are left for the parser to refuse.
  EXPECT_EQ(HeadStatus("GET / HTTP/2.0\r\nHost: x\r\n\r\n"), -1);
  std::string elsewhere = "GET /HTTP/1.2 HTTP/3.1\r\nHost: x\r\n\r\n";
  // The check looks only at the version that ends a complete request line, so version text in the
  // target or an unfinished line is not accepted.
  EXPECT_FALSE(ServeLaterMinorVersionAs11(std::span(elsewhere.data(), elsewhere.size())));
  std::string incomplete = "GET / HTTP/1.2";
  EXPECT_FALSE(ServeLaterMinorVersionAs11(std::span(incomplete.data(), incomplete.size())));
}

// The Expect value matches in any case, and 100-continue from HTTP/1.0 is ignored, but an unknown
// expectation is unsupported in either version.
TEST(RequestedExpectation, HundredContinueCountsOnlyFromHttp11) {
  auto expectation = [](const char* head) {
    Request request;
    EXPECT_EQ(HeadStatus(head, &request), 0) << head;
    return RequestedExpectation(request);
  };
  EXPECT_EQ(expectation("PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n\r\n"), Expectation::kContinue);
  EXPECT_EQ(expectation("PUT / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n"), Expectation::kNone);
  EXPECT_EQ(expectation("PUT / HTTP/1.1\r\nHost: x\r\n\r\n"), Expectation::kNone);
  EXPECT_EQ(expectation("PUT / HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n"), Expectation::kUnsupported);
  EXPECT_EQ(expectation("PUT / HTTP/1.0\r\nExpect: teapot\r\n\r\n"), Expectation::kUnsupported);
}

}  // namespace
}  // namespace depot
