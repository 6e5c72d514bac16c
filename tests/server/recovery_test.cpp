// The recovery layer: a handler's abnormal stop becomes a record on standard error and a 500,
// unless the reply has gone out; a broken connection only ends the chain. And the request dump.
#include "server/recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "config/pipeline_mode.h"
#include "server/abnormal_stop.h"
#include "server/access_log.h"
#include "support/captured_output.h"
#include "support/fake_exchange.h"
#include "support/raw_reply.h"

namespace depot {
namespace {

using testing::CapturedOutput;
using testing::RawReply;

struct Outcome {
  RawReply reply;          // status 0 when nothing was sent
  std::string out;         // standard output
  std::string err;         // standard error
  std::vector<std::string> errors;
  bool later_ran = false;  // a handler after the recovery layer's PassOn, once the chain has returned
};

// recovery -> access log -> "Access-Control-Allow-Origin: *" -> `handler`, then the router's final
// send, in the given mode.
Outcome RunGuarded(PipelineMode mode, const Handler& handler) {
  SetPipelineMode(mode);
  Request request;
  request.method = "POST";
  request.target = "/upload_img";
  request.path = "/upload_img";
  request.host = "files.example";
  request.peer_address = "127.0.0.1:4000";
  request.headers.Add("Authorization", "Bearer secret-token");
  testing::FakeExchange exchange;
  Outcome outcome;
  const HandlerChain chain = {
      RecoveryMiddleware(),
      AccessLogMiddleware(),
      {"headers", [](RequestContext& ctx) { ctx.SetHeader("Access-Control-Allow-Origin", "*"); }},
      {"handler", handler},
      {"later", [&](RequestContext&) { outcome.later_ran = true; }},
  };
  {
    CapturedOutput out(STDOUT_FILENO);
    CapturedOutput err(STDERR_FILENO);
    RequestContext ctx(request, exchange);
    ctx.RunChain(chain);
    ctx.SendHeaderNow();
    outcome.errors = ctx.Errors();
    outcome.out = out.Text();
    outcome.err = err.Text();
  }
  SetPipelineMode(PipelineMode::kRelease);
  if (!exchange.written().empty()) outcome.reply = testing::ParseRawReply(exchange.written());
  return outcome;
}

const std::regex kRecordStart(R"(^\n\n\x1b\[31m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

TEST(RecoveryTest, AStopBeforeTheReplyGets500WithTheHeadersSetSoFar) {
  for (const Handler& stop : {Handler([](RequestContext&) { throw AbnormalStop("fetch failed"); }),
                              Handler([](RequestContext&) { throw std::runtime_error("fetch failed"); })}) {
    const Outcome outcome = RunGuarded(PipelineMode::kRelease, stop);
    EXPECT_EQ(outcome.reply.status, 500);
    EXPECT_EQ(outcome.reply.body, "");
    EXPECT_EQ(outcome.reply.HeaderOr("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(outcome.later_ran);
    // The access log sits inside the recovery layer: no line for a stopped request.
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(std::regex_search(outcome.err, kRecordStart)) << outcome.err;
    EXPECT_NE(outcome.err.find("[Recovery] "), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("\nfetch failed\n"), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("\033[0m\n")) << outcome.err;
    // No request dump outside the debug mode.
    EXPECT_EQ(outcome.err.find("POST /upload_img HTTP/1.1"), std::string::npos) << outcome.err;
  }
}

TEST(RecoveryTest, TheDebugRecordCarriesTheRequestDumpWithSecretsMasked) {
  const Outcome outcome = RunGuarded(PipelineMode::kDebug, [](RequestContext&) { throw AbnormalStop("boom"); });
  EXPECT_EQ(outcome.reply.status, 500);
  EXPECT_NE(outcome.err.find("POST /upload_img HTTP/1.1\r\nHost: files.example\r\nAuthorization: *\r\n\r\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.err.find("secret-token"), std::string::npos);
}

TEST(RecoveryTest, AStopAfterTheReplyKeepsTheReplyAndWarnsInDebugMode) {
  const Outcome outcome = RunGuarded(PipelineMode::kDebug, [](RequestContext& ctx) {
    ctx.ReplyData(200, "application/json; charset=utf-8", R"({"code":-1})");
    throw AbnormalStop("Get \"\": unsupported protocol scheme \"\"");
  });
  EXPECT_EQ(outcome.reply.status, 200);
  EXPECT_EQ(outcome.reply.body, R"({"code":-1})");
  EXPECT_NE(outcome.out.find("[DEPOT-debug] [WARNING] Headers were already written. Wanted to override status "
                             "code 200 with 500\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find("[DEPOT]"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.err.find("unsupported protocol scheme"), std::string::npos);
}

TEST(RecoveryTest, ABrokenConnectionIsRecordedAndEndsTheChainWithoutAStatus) {
  for (const char* reason : {"Broken pipe", "Connection reset by peer"}) {
    const std::error_code code = std::make_error_code(std::errc::broken_pipe);
    const Outcome outcome = RunGuarded(PipelineMode::kRelease, [&](RequestContext&) {
      throw std::system_error(code, std::string("write tcp 127.0.0.1:80->127.0.0.1:4000: ") + reason);
    });
    ASSERT_EQ(outcome.errors.size(), 1u) << reason;
    EXPECT_NE(outcome.errors[0].find(reason), std::string::npos);
    EXPECT_FALSE(outcome.later_ran);
    // No 500: the router's final send carries the status recorded so far.
    EXPECT_EQ(outcome.reply.status, 200) << reason;
    // A short record in every mode: the failure and the request dump, no stack trace.
    EXPECT_TRUE(std::regex_search(outcome.err, kRecordStart)) << outcome.err;
    EXPECT_EQ(outcome.err.find("[Recovery]"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("POST /upload_img HTTP/1.1\r\n"), std::string::npos) << outcome.err;
  }
  // The same words from something that is no system failure are an ordinary stop.
  const Outcome plain = RunGuarded(PipelineMode::kRelease, [](RequestContext&) { throw AbnormalStop("broken pipe"); });
  EXPECT_EQ(plain.reply.status, 500);
}

TEST(RecoveryTest, AHandlerThatReturnsNormallyPassesThrough) {
  const Outcome outcome = RunGuarded(PipelineMode::kRelease, [](RequestContext& ctx) { ctx.ReplyData(201, "text/plain", "x"); });
  EXPECT_EQ(outcome.reply.status, 201);
  EXPECT_TRUE(outcome.later_ran);
  EXPECT_EQ(outcome.err, "");
  EXPECT_NE(outcome.out.find("[DEPOT] "), std::string::npos);
  EXPECT_NE(outcome.out.find(" 201 "), std::string::npos) << outcome.out;
}

TEST(RecoveryDumpTest, SortsHeadersAndMasksSecrets) {
  Request request;
  request.method = "POST";
  request.target = "/download?x=1";
  request.host = "files.example";
  request.headers.Add("Host", "files.example");
  request.headers.Add("User-Agent", "curl");
  request.headers.Add("Cookie", "session=secret");
  request.headers.Add("Authorization", "Basic c2VjcmV0");
  request.headers.Add("Proxy-Authorization", "Basic c2VjcmV0");
  request.headers.Add("Accept", "*/*");
  EXPECT_EQ(RequestDump(request),
            "POST /download?x=1 HTTP/1.1\r\nHost: files.example\r\nAccept: */*\r\nAuthorization: *\r\n"
            "Cookie: *\r\nProxy-Authorization: *\r\nUser-Agent: curl\r\n\r\n");
}

}  // namespace
}  // namespace depot
