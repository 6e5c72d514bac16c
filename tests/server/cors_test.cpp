// The cross-origin middleware: its five headers on every answer, and preflights answered at once.
#include "server/cors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_exchange.h"
#include "support/raw_reply.h"

namespace depot {
namespace {

using testing::RawReply;

// The five headers that every answer passing through the middleware must carry, compared by exact
// value in each test.
const std::vector<std::pair<std::string, std::string>> kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Headers",
     "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
     "Cache-Control, X-Requested-With,_session, Proxy-Connection"},
    {"Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT"},
    {"Cache-Control", "no-cache"},
};

// later_handler_ran shows whether the chain went on past the middleware.
struct Outcome {
  RawReply reply;
  bool later_handler_ran = false;
};

// [a handler that sets Cache-Control first] -> CORS -> a handler that answers "done".
Outcome ThroughCors(const std::string& method) {
  Request request;
  request.method = method;
  request.path = "/upload_img";
  testing::FakeExchange exchange;
  Outcome outcome;
  // The earlier handler sets Cache-Control first, so the tests can see the middleware overwrite
  // it.
  const HandlerChain chain = {
      {"earlier", [](RequestContext& ctx) { ctx.SetHeader("Cache-Control", "max-age=60"); }},
      CORSMiddleware(),
      {"later",
       [&](RequestContext& ctx) {
         outcome.later_handler_ran = true;
         ctx.ReplyData(200, "text/plain", "done");
       }},
  };
  RequestContext ctx(request, exchange);
  ctx.RunChain(chain);
  // The header is sent before the written bytes are parsed, so ParseRawReply finds a status line
  // even when only the middleware answered.
  ctx.SendHeaderNow();
  outcome.reply = testing::ParseRawReply(exchange.written());
  return outcome;
}

TEST(CorsTest, EveryMethodButOptionsGetsTheHeadersAndPassesOn) {
  // Lowercase "options" is not a preflight, because the method must match exactly, so it passes on
  // like GET.
  for (const char* method : {"GET", "POST", "HEAD", "PUT", "options"}) {
    const Outcome outcome = ThroughCors(method);
    EXPECT_TRUE(outcome.later_handler_ran) << method;
    EXPECT_EQ(outcome.reply.status, 200) << method;
    for (const auto& [name, value] : kCorsHeaders) EXPECT_EQ(outcome.reply.HeaderOr(name), value) << method << " " << name;
  }
  // The middleware's Cache-Control replaces the one set before it.
  EXPECT_EQ(ThroughCors("GET").reply.HeaderOr("Cache-Control"), "no-cache");
}

// Only the exact method OPTIONS stops the chain. The answer is 204 with an empty body and the same
// five headers.
TEST(CorsTest, PreflightIsAnswered204AtOnceAndEndsTheChain) {
  const Outcome outcome = ThroughCors("OPTIONS");
  EXPECT_FALSE(outcome.later_handler_ran);
  EXPECT_EQ(outcome.reply.status, 204);
  EXPECT_EQ(outcome.reply.body, "");
  for (const auto& [name, value] : kCorsHeaders) EXPECT_EQ(outcome.reply.HeaderOr(name), value) << name;
}

TEST(CorsTest, AnInstanceAfterTheReplyChangesNothingTheClientSees) {
  // The editor routes end in a second instance, after the handler has answered.
  Request request;
  request.method = "POST";
  testing::FakeExchange exchange;
  // This instance runs after the handler's reply has already been written, so its headers cannot
  // reach the client.
  const HandlerChain chain = {{"answer", [](RequestContext& ctx) { ctx.ReplyData(200, "text/plain", "ok"); }},
                              CORSMiddleware()};
  RequestContext ctx(request, exchange);
  ctx.RunChain(chain);
  const RawReply reply = testing::ParseRawReply(exchange.written());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
  // "(absent)" is what HeaderOr gives for a header that the reply lacks.
  EXPECT_EQ(reply.HeaderOr("Access-Control-Allow-Origin"), "(absent)");
}

}  // namespace
}  // namespace depot
