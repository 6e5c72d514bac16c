// The service frame end to end: the real binary on a loopback port, spoken to in raw HTTP.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/http_client.h"
#include "support/server_process.h"

namespace depot::testing {
namespace {

// Header names in the order the cross-origin step is expected to set them; Cache-Control is set
// along with them.
const char* kCorsNames[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                            "Access-Control-Allow-Headers", "Access-Control-Allow-Methods", "Cache-Control"};

// Checks each value, then checks that each name appears once and in kCorsNames order.
void ExpectCorsHeaders(const HttpResponse& response) {
  ASSERT_NE(response.Header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*response.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(*response.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(*response.Header("Access-Control-Allow-Headers"),
            "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
            "Cache-Control, X-Requested-With,_session, Proxy-Connection");
  EXPECT_EQ(*response.Header("Access-Control-Allow-Methods"), "POST, OPTIONS, GET, PUT");
  EXPECT_EQ(*response.Header("Cache-Control"), "no-cache");
  // Once each, in the order they are set.
  std::vector<std::string> order;
  // Walks the received headers in arrival order and keeps those named in kCorsNames, so a
  // duplicate or a reordering changes the vector.
  for (const auto& [name, value] : response.headers)
    for (const char* cors : kCorsNames)
      if (name == cors) order.push_back(name);
  EXPECT_EQ(order, std::vector<std::string>(std::begin(kCorsNames), std::end(kCorsNames)));
}

// Used where the cross-origin step must not have run.
void ExpectNoCorsHeaders(const HttpResponse& response) {
  for (const char* cors : kCorsNames) EXPECT_EQ(response.Header(cors), nullptr) << cors;
}

using FrameTest = SharedServerTest;

TEST_F(FrameTest, PreflightOnAnyPathIsAnsweredNoContentWithTheCrossOriginHeaders) {
  // Preflight is answered the same way for a routed path, an unrouted one and one under the
  // download tree.
  for (const char* path : {"/upload_img", "/upload_editor", "/none", "/download/x"}) {
    HttpResponse response = Fetch(port(), "OPTIONS", path);
    EXPECT_EQ(response.status_line, "HTTP/1.1 204 No Content") << path;
    ExpectCorsHeaders(response);
    // A 204 reply has no body, so it carries no Content-Type or Content-Length.
    EXPECT_EQ(response.Header("Content-Type"), nullptr);
    EXPECT_EQ(response.Header("Content-Length"), nullptr);
    EXPECT_NE(response.Header("Date"), nullptr);
  }
}

TEST_F(FrameTest, UnroutedRequestsGetThePlainNotFoundWithCrossOriginHeaders) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"GET", "/upload_img"}, {"PUT", "/upload_img"}, {"GET", "/"},
               {"GET", "//download/a.png"}, {"options", "/upload_img"}, {"DELETE", "/download/x"}};
  // The cases are a route with the wrong method, the root, a doubled-slash path, a lowercase
  // method and a method the tree lacks. Each falls through to the router's plain 404, which still
  // carries the cross-origin headers. Lowercase "options" is not treated as a preflight.
  for (const auto& c : cases) {
    HttpResponse response = Fetch(port(), c.method, c.target);
    EXPECT_EQ(response.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(response.body, "404 page not found");
    ASSERT_NE(response.Header("Content-Type"), nullptr);
    EXPECT_EQ(*response.Header("Content-Type"), "text/plain");
    ExpectCorsHeaders(response);
  }
}

TEST_F(FrameTest, TrailingSlashRedirectsRunNoMiddleware) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
    const char* body;
  } cases[] = {
      {"POST", "/upload_img/", 307, "/upload_img", ""},
      {"GET", "/upload_editor/", 301, "/upload_editor", "<a href=\"/upload_editor\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/download", 307, "/download/", ""},
      {"GET", "/download", 301, "/download/", "<a href=\"/download/\">Moved Permanently</a>.\n\n"},
      {"POST", "/download/", 307, "/download", ""},
      {"POST", "/upload_img/?a=1&b", 307, "/upload_img?a=1&b", ""},
  };
  // The router adds or removes the slash before any middleware runs, so no cross-origin headers
  // appear. GET gets 301 with a short HTML body, the other methods get 307, and the query is
  // carried over.
  for (const auto& c : cases) {
    HttpResponse response = Fetch(port(), c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    ASSERT_NE(response.Header("Location"), nullptr);
    EXPECT_EQ(*response.Header("Location"), c.location);
    EXPECT_EQ(response.body, c.body);
    ExpectNoCorsHeaders(response);
    // HEAD is expected to get the HTML Content-Type as well, though its body stays empty.
    bool html = std::string(c.method) == "GET" || std::string(c.method) == "HEAD";
    if (html) {
      ASSERT_NE(response.Header("Content-Type"), nullptr);
      EXPECT_EQ(*response.Header("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(response.Header("Content-Type"), nullptr);
    }
  }
}

TEST_F(FrameTest, RedirectHonoursAForwardedPrefixAndEncodesTheLocation) {
  // The forwarded prefix is cleaned and put in front of the Location. The doubled slash collapses
  // and the angle brackets are dropped, giving /api/v1x. A prefix of "." adds nothing.
  HttpResponse prefixed = Fetch(port(), "POST", "/upload_img/", {{"X-Forwarded-Prefix", "/api//v1<x>"}});
  EXPECT_EQ(*prefixed.Header("Location"), "/api/v1x/upload_img");
  HttpResponse dotted = Fetch(port(), "POST", "/upload_img/", {{"X-Forwarded-Prefix", "."}});
  EXPECT_EQ(*dotted.Header("Location"), "/upload_img");
}

TEST_F(FrameTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  TestConnection connection(port());
  const std::string host = "Host: x\r\n";
  // Three requests go in one write. The replies must come back in request order, and the
  // connection must then stay open for a fourth.
  connection.Send("OPTIONS /a HTTP/1.1\r\n" + host + "\r\nGET /none HTTP/1.1\r\n" + host +
                  "\r\nGET /download HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(connection.ReadResponse().status, 204);
  EXPECT_EQ(connection.ReadResponse().status, 404);
  EXPECT_EQ(connection.ReadResponse().status, 301);
  connection.Send("OPTIONS /b HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(connection.ReadResponse().status, 204);
}

TEST_F(FrameTest, AnUnreadBodyIsNeverTakenForTheNextRequest) {
  TestConnection connection(port());
  // The body looks like a request of its own; it must be skipped, not answered.
  std::string body = "OPTIONS /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // Content-Length covers exactly the fake request. A server that skips it reads the GET next and
  // answers 404 twice; a 204 would mean the body was taken as a request.
  connection.Send("PUT /none HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body + "GET /none HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connection.ReadResponse().status, 404);
  EXPECT_EQ(connection.ReadResponse().status, 404);
}

TEST_F(FrameTest, ChunkedRequestBodiesAreReadAndSkipped) {
  TestConnection connection(port());
  // One five-byte chunk and then the zero-length last chunk. The OPTIONS after them is answered
  // only if the chunked body was read to its end.
  connection.Send("PUT /none HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n0\r\n\r\nOPTIONS /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connection.ReadResponse().status, 404);
  EXPECT_EQ(connection.ReadResponse().status, 204);
}

TEST_F(FrameTest, OversizedHeaderBlockGets431AndTheConnectionCloses) {
  TestConnection connection(port());
  // A header value of 1 MiB plus 8 KiB. Together with the next test, which is served with a 1 MiB
  // value, it brackets the header size limit.
  std::string big(1048576 + 8192, 'a');
  connection.Send("GET /none HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
  HttpResponse response = connection.ReadResponse();
  EXPECT_EQ(response.status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(connection.ClosedByServer());
}

TEST_F(FrameTest, HeaderBlockJustUnderTheLimitIsServed) {
  std::string big(1048576, 'a');
  HttpResponse response = Fetch(port(), "OPTIONS", "/x", {{"X-Big", big}});
  EXPECT_EQ(response.status, 204);
}

TEST_F(FrameTest, MalformedRequestsGet400AndAClose) {
  // The four requests are: a request line with no path or version, a bad percent escape, an
  // HTTP/1.1 request without Host, and a target without a leading slash.
  for (std::string request : {std::string("GARBAGE\r\n\r\n"), std::string("GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n"),
                              std::string("GET /a HTTP/1.1\r\n\r\n"), std::string("GET nopath HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    // A new connection for each request, since the server must close each one.
    TestConnection connection(port());
    connection.Send(request);
    HttpResponse response = connection.ReadResponse();
    EXPECT_EQ(response.status, 400) << request;
    EXPECT_TRUE(connection.ClosedByServer());
  }
  // The server is still there.
  EXPECT_EQ(Fetch(port(), "OPTIONS", "/").status, 204);
}

TEST_F(FrameTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestConnection connection(port());
  std::string body = "data=%7B%7D&name=x";
  // Only the head is sent at first. 100 Continue is expected once the route reads the body, and
  // the body is sent only after it arrives.
  connection.Send("POST /upload_json HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
  HttpResponse interim = connection.ReadResponse();
  EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
  connection.Send(body);
  EXPECT_EQ(connection.ReadResponse().status, 200);
}

TEST_F(FrameTest, ExpectContinueWithAnUnreadBodyClosesAfterTheReply) {
  TestConnection connection(port());
  // No route reads this body and the ten announced bytes are never sent. The reply therefore says
  // close, and the server ends the connection instead of waiting.
  connection.Send("PUT /none HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  HttpResponse response = connection.ReadResponse();
  EXPECT_EQ(response.status, 404);
  ASSERT_NE(response.Header("Connection"), nullptr);
  EXPECT_EQ(*response.Header("Connection"), "close");
  EXPECT_TRUE(connection.ClosedByServer());
}

TEST_F(FrameTest, AccessLogLinesHaveTheFixedShape) {
  // The three requests cover a direct client, a forwarded client, and a forwarded list whose first
  // entry is not an address.
  Fetch(port(), "OPTIONS", "/log-shape?q=1");
  Fetch(port(), "GET", "/say%22hi%22", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}});
  Fetch(port(), "GET", "/proxied", {{"X-Forwarded-For", "proxy, 10.0.0.1"}, {"X-Real-IP", "198.51.100.7"}});
  // Waits for the last request's line so that all three lines are in the captured output.
  ASSERT_TRUE(server_->WaitForStdout("/proxied"));
  std::string out = server_->Stdout();
  // The expected line holds the date and time, the status, a padded latency with its unit, and the
  // client address right-aligned in 15 columns. Then comes the method padded to 8 and the quoted
  // path with its query.
  const std::regex options_line(
      R"(\[DEPOT\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 204 \| {0,12}[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| OPTIONS  "/log-shape\?q=1"\n)");
  EXPECT_TRUE(std::regex_search(out, options_line)) << out;
  // The first X-Forwarded-For entry is logged as the client, and the decoded double quotes in the
  // path are escaped inside the quoted path.
  EXPECT_NE(out.find("|     203.0.113.9 | GET      \"/say\\\"hi\\\"\"\n"), std::string::npos) << out;
  // When the first forwarded entry is not an address, X-Real-IP is expected to be logged instead.
  EXPECT_NE(out.find("|    198.51.100.7 | GET      \"/proxied\"\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\033["), std::string::npos) << "no colour when standard output is a file";
}

TEST_F(FrameTest, RepliesCarryADateHeader) {
  HttpResponse response = Fetch(port(), "GET", "/none");
  ASSERT_NE(response.Header("Date"), nullptr);
  // The fixed HTTP date form, such as "Mon, 01 Jan 2001 00:00:00 GMT".
  EXPECT_TRUE(std::regex_match(*response.Header("Date"),
                               std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")));
}

TEST(FrameStartTest, DebugModePrintsTheRouteLinesAndWarnings) {
  // In debug mode the start-up output lists each route with its method, path, handler name and
  // handler count.
  ServerProcess server(ServerOptions{.mode = "debug"});
  ASSERT_TRUE(server.WaitForStdout("Listening and serving HTTP on :"));
  std::string out = server.Stdout();
  EXPECT_NE(out.find("[DEPOT-debug] GET    /download/*filepath       --> depot::ServeDownloadTree (4 handlers)\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("[DEPOT-debug] HEAD   /download/*filepath       --> depot::ServeDownloadTree (4 handlers)\n"),
            std::string::npos);
  EXPECT_NE(out.find("[DEPOT-debug] POST   /upload_editor            --> depot::CORSMiddleware (5 handlers)\n"),
            std::string::npos);
  EXPECT_NE(out.find("[DEPOT-debug] [WARNING] You trusted all proxies, this is NOT safe."), std::string::npos);
  // A line holding only ":" and the port.
  EXPECT_NE(out.find("\n:" + std::to_string(server.port()) + "\n"), std::string::npos);
  EXPECT_NE(out.find("&{  " + std::to_string(server.port())), std::string::npos) << "the settings echo";

  // A trailing-slash POST, sent to trigger the redirect debug line.
  Fetch(server.port(), "POST", "/upload_img/");
  ASSERT_TRUE(server.WaitForStdout("redirecting request"));
  EXPECT_NE(server.Stdout().find("[DEPOT-debug] redirecting request 307: /upload_img --> /upload_img\n"),
            std::string::npos);
}

TEST(FrameStartTest, ReleaseModePrintsOnlyTheEchoAndThePortLine) {
  ServerProcess server(ServerOptions{.mode = "release"});
  // The request produces an access line, so waiting for "[DEPOT]" makes sure the start-up output
  // is complete before it is checked.
  Fetch(server.port(), "OPTIONS", "/");
  ASSERT_TRUE(server.WaitForStdout("[DEPOT]"));
  std::string out = server.Stdout();
  EXPECT_EQ(out.find("DEPOT-debug"), std::string::npos);
  // The output must begin with the settings echo, with nothing printed before it.
  EXPECT_EQ(out.rfind("&{", 0), 0u) << out;
  EXPECT_NE(out.find("\n:" + std::to_string(server.port()) + "\n"), std::string::npos);
}

TEST(FrameStartTest, UnknownModeStopsWithStatus2BeforeReadingSettings) {
  const ScratchFolder dir("mode");
  // The scratch folder has no conf/app.ini, so a status of 2 rather than 1 shows the mode is
  // checked before settings are read.
  ExitResult result = RunToExit(dir.path(), {{"DEPOT_MODE", "production"}});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("production"), std::string::npos);
  // stderr names the rejected value and lists the accepted modes.
  EXPECT_NE(result.err.find("debug release test"), std::string::npos);
  EXPECT_EQ(result.out, "");
}

TEST(FrameStartTest, MissingSettingsFileStopsWithStatus1) {
  const ScratchFolder dir("nosettings");
  ExitResult result = RunToExit(dir.path(), {{"DEPOT_MODE", "release"}});
  EXPECT_EQ(result.status, 1);
  // The message starts with a date and time, then names the file and the open error.
  EXPECT_TRUE(std::regex_match(result.err,
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Fail to parse 'conf/app.ini': open conf/app.ini: no such file or directory\n)")))
      << result.err;
  EXPECT_EQ(result.out, "");
}

TEST(FrameStartTest, ListenFailureIsReportedAndExitsNonZero) {
  // The first case uses the port this server already holds. The second, 70000, is above 65535, the
  // largest TCP port.
  ServerProcess holder;  // keeps a port busy
  for (std::string port : {std::to_string(holder.port()), std::string("70000")}) {
    const ScratchFolder dir("listen");
    // The settings file holds only the port, so start-up gets as far as listening.
    WriteFile(dir / "conf/app.ini", "[app]\nHttpPort = " + port + "\n");
    ExitResult result = RunToExit(dir.path(), {{"DEPOT_MODE", "release"}});
    EXPECT_EQ(result.status, 1) << port;
    EXPECT_NE(result.err.find("[ERROR] listen tcp"), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace depot::testing
