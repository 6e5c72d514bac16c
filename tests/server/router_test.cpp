// The route table and dispatch: matching, the catch-all parameter, the no-route chain and its 404,
// and the trailing-slash redirect, run against the fake exchange.
#include "server/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/pipeline_mode.h"
#include "support/captured_output.h"
#include "support/fake_exchange.h"
#include "support/raw_reply.h"

namespace depot {
namespace {

using testing::FakeExchange;
using testing::RawReply;

// Every route and the no-route chain get "global" ahead of their own handlers, because it is
// registered first. trace_ collects the names of the handlers in the order they run.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts in release mode. The debug tests at the end turn it on only around what
    // they capture and then set it back.
    SetPipelineMode(PipelineMode::kRelease);
    router_.Use(Note("global"));
    router_.AddRoute("POST", "/upload_img", {Note("upload_img")});
    router_.AddRoute("GET", "/upload_editor", {Note("editor"), Note("editor tail")});
    router_.AddStaticRoute("/download", {"tree", [this](RequestContext& ctx) {
                                          trace_.push_back("tree " + std::string(ctx.Param("filepath")));
                                        }});
  }

  // The handler records its name and then calls PassOn to hand control to the next handler in the
  // chain. That is why the traces list every Note of a chain in order.
  NamedHandler Note(std::string name) {
    return {name, [this, name](RequestContext& ctx) {
              trace_.push_back(name);
              ctx.PassOn();
            }};
  }

  // Builds a request from the parts, dispatches it against a fresh fake exchange and parses the
  // bytes written into a reply. The target adds "?query" only when the query is non-empty, so
  // "/upload_img" with "a=1&b" gives "/upload_img?a=1&b"; has_query follows the same test.
  RawReply Dispatch(std::string method, std::string path, std::string query = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request request;
    request.method = std::move(method);
    request.path = path;
    request.has_query = !query.empty();
    request.raw_query = query;
    request.target = path + (query.empty() ? "" : "?" + query);
    for (auto& [name, value] : headers) request.headers.Add(name, value);
    FakeExchange exchange;
    RequestContext ctx(request, exchange);
    router_.Dispatch(ctx);
    return testing::ParseRawReply(exchange.written());
  }

  Router router_;
  std::vector<std::string> trace_;
};

// None of the handlers writes anything, yet dispatch still sends a 200 with an empty body.
TEST_F(RouterTest, AMatchRunsTheGlobalMiddlewareThenTheRouteAndSendsTheRecordedStatus) {
  const RawReply reply = Dispatch("GET", "/upload_editor", "x=1");
  EXPECT_EQ(trace_, (std::vector<std::string>{"global", "editor", "editor tail"}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
}

// The parameter is the rest of the path after "/download", with its leading slash kept and nothing
// cleaned. So "a//b/../c" arrives as written, and "/download/" gives "/".
TEST_F(RouterTest, TheCatchAllHandsOverTheRestWithItsLeadingSlash) {
  struct Case {
    const char* method;
    const char* path;
    const char* seen;
  };
  for (const Case& c : {Case{"GET", "/download/files/a.png", "tree /files/a.png"},
                        Case{"HEAD", "/download/a//b/../c", "tree /a//b/../c"},
                        Case{"GET", "/download/", "tree /"}}) {
    trace_.clear();
    Dispatch(c.method, c.path);
    EXPECT_EQ(trace_, (std::vector<std::string>{"global", c.seen})) << c.path;
  }
}

// None of these paths finds a route, but "global" still runs because the no-route chain carries
// the global middleware. The default answer is then a plain-text 404 body.
TEST_F(RouterTest, NoRouteRunsTheGlobalMiddlewareAndAnswers404) {
  struct Case {
    const char* method;
    const char* path;
  };
  for (const Case& c : {
           Case{"GET", "/nothing"},
           Case{"GET", "/upload_img"},       // a known path with another method: no 405
           Case{"PUT", "/upload_img"},       // a method without any route
           Case{"POST", "/Upload_img"},      // case-sensitive
           Case{"POST", "//upload_img"},     // not cleaned before matching
           Case{"GET", "/"},
       }) {
    trace_.clear();
    const RawReply reply = Dispatch(c.method, c.path);
    EXPECT_EQ(trace_, (std::vector<std::string>{"global"})) << c.method << " " << c.path;
    EXPECT_EQ(reply.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(reply.HeaderOr("Content-Type"), "text/plain") << c.path;
    EXPECT_EQ(reply.body, "404 page not found") << c.path;
  }
}

// This uses its own router, whose only middleware records 418 without passing on. The no-route
// answer keeps that status and adds neither the 404 body nor a Content-Type.
TEST_F(RouterTest, NoRouteKeepsAnotherStatusTheMiddlewareRecordedWithoutABody) {
  Router router;
  router.Use({"teapot", [](RequestContext& ctx) { ctx.RecordStatus(418); }});
  Request request;
  request.method = "OPTIONS";
  request.path = "/anything";
  FakeExchange exchange;
  RequestContext ctx(request, exchange);
  router.Dispatch(ctx);
  const RawReply reply = testing::ParseRawReply(exchange.written());
  EXPECT_EQ(reply.status, 418);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.HeaderOr("Content-Type"), "(absent)");
}

// Middleware added by Use reaches only the routes registered after it. So /upload_img keeps its
// original chain, /later gets "late", and the no-route chain follows the latest middleware list.
TEST_F(RouterTest, RoutesKeepTheMiddlewareOfTheirRegistrationAndNoRouteTheLatest) {
  router_.Use(Note("late"));
  router_.AddRoute("POST", "/later", {Note("later")});
  Dispatch("POST", "/upload_img");
  EXPECT_EQ(trace_, (std::vector<std::string>{"global", "upload_img"}));
  trace_.clear();
  Dispatch("POST", "/later");
  EXPECT_EQ(trace_, (std::vector<std::string>{"global", "late", "later"}));
  trace_.clear();
  Dispatch("POST", "/none");
  EXPECT_EQ(trace_, (std::vector<std::string>{"global", "late"}));
}

// A path that would match with its trailing slash added or removed is redirected before any
// handler runs, so trace_ stays empty and no CORS header is set. GET gets 301, while HEAD and POST
// get 307, and the query is carried along.
TEST_F(RouterTest, TrailingSlashMismatchIsRedirectedWithoutAnyMiddleware) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* location;
  };
  // X-Forwarded-Prefix is filtered and put in front of the path. For example, "//a_b.c//d-1/"
  // loses "_" and "." to become "//abc//d-1/", then folds its slashes with the path's leading one
  // to give "/abc/d-1/upload_img". A prefix of "." filters to nothing.
  const Case cases[] = {
      {"GET", "/upload_editor/", "", {}, 301, "/upload_editor"},
      {"POST", "/upload_img/", "a=1&b", {}, 307, "/upload_img?a=1&b"},
      {"GET", "/download", "", {}, 301, "/download/"},
      {"HEAD", "/download", "", {}, 307, "/download/"},
      {"POST", "/upload_img/", "", {{"X-Forwarded-Prefix", "/api/v1"}}, 307, "/api/v1/upload_img"},
      // Only letters, digits, "/" and "-" of the prefix survive, and repeated slashes fold.
      {"POST", "/upload_img/", "", {{"X-Forwarded-Prefix", "//a_b.c//d-1/"}}, 307, "/abc/d-1/upload_img"},
      {"POST", "/upload_img/", "", {{"X-Forwarded-Prefix", "."}}, 307, "/upload_img"},
  };
  for (const Case& c : cases) {
    trace_.clear();
    const RawReply reply = Dispatch(c.method, c.path, c.query, c.headers);
    EXPECT_TRUE(trace_.empty()) << c.path;
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.HeaderOr("Location"), c.location) << c.method << " " << c.path;
    EXPECT_EQ(reply.HeaderOr("Access-Control-Allow-Origin"), "(absent)");
  }
}

// GET gets an HTML link to the target. HEAD keeps the HTML Content-Type but has no body. A 307 for
// POST has neither.
TEST_F(RouterTest, RedirectBodyAndTypeDependOnTheMethod) {
  const RawReply get = Dispatch("GET", "/upload_editor/");
  EXPECT_EQ(get.HeaderOr("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/upload_editor\">Moved Permanently</a>.\n\n");

  const RawReply head = Dispatch("HEAD", "/download");
  EXPECT_EQ(head.HeaderOr("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  const RawReply post = Dispatch("POST", "/upload_img/");
  EXPECT_EQ(post.HeaderOr("Content-Type"), "(absent)");
  EXPECT_EQ(post.body, "");
}

// The mode is set back before the assertion so that the tests after this one run in release mode
// again.
TEST_F(RouterTest, TheRedirectLineNamesTheTargetInDebugMode) {
  SetPipelineMode(PipelineMode::kDebug);
  testing::CapturedOutput out(STDOUT_FILENO);
  Dispatch("POST", "/upload_img/", "q=1");
  const std::string printed = out.Text();
  SetPipelineMode(PipelineMode::kRelease);
  EXPECT_EQ(printed, "[DEPOT-debug] redirecting request 307: /upload_img --> /upload_img?q=1\n");
}

// Lines are printed as routes are registered, inside the block. The count includes the global
// middleware: "Mine" and "Tail" plus "First" make 3. The name shown is the last handler's, and the
// static route is listed once for GET and once for HEAD.
TEST(RouterLinesTest, EachRouteIsPrintedWithItsLastHandlerAndChainLength) {
  SetPipelineMode(PipelineMode::kDebug);
  testing::CapturedOutput out(STDOUT_FILENO);
  {
    Router router;
    router.Use({"depot::First", [](RequestContext&) {}});
    router.AddRoute("POST", "/upload_editor", {{"depot::Mine", [](RequestContext&) {}}, {"depot::Tail", [](RequestContext&) {}}});
    router.AddStaticRoute("/download", {"depot::Tree", [](RequestContext&) {}});
  }
  const std::string printed = out.Text();
  SetPipelineMode(PipelineMode::kRelease);
  EXPECT_NE(printed.find("[DEPOT-debug] [WARNING] Running in \"debug\" mode."), std::string::npos) << printed;
  EXPECT_NE(printed.find("[DEPOT-debug] POST   /upload_editor            --> depot::Tail (3 handlers)\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[DEPOT-debug] GET    /download/*filepath       --> depot::Tree (2 handlers)\n"
                         "[DEPOT-debug] HEAD   /download/*filepath       --> depot::Tree (2 handlers)\n"),
            std::string::npos)
      << printed;
}

}  // namespace
}  // namespace depot
