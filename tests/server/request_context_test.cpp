// The handler chain and the reply state of RequestContext, run against the fake exchange.
#include "server/request_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/pipeline_mode.h"
#include "json/json_value.h"
#include "support/captured_output.h"
#include "support/fake_exchange.h"
#include "support/raw_reply.h"

namespace depot {
namespace {

using testing::FakeExchange;
using testing::ParseRawReply;

// One request run through a chain whose handlers note what they do in `trace`.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request_.method = "POST";
    request_.path = "/x";
    request_.target = "/x";
  }

  // A handler that notes `name`, then passes on, then notes `name` + " after".
  NamedHandler Around(std::string name) {
    return {name, [this, name](RequestContext& ctx) {
              trace_.push_back(name);
              ctx.PassOn();
              trace_.push_back(name + " after");
            }};
  }
  // A handler that notes `name` and returns without passing on.
  NamedHandler Plain(std::string name) {
    return {name, [this, name](RequestContext&) { trace_.push_back(name); }};
  }
  NamedHandler Custom(std::string name, std::function<void(RequestContext&)> body) {
    return {name, [this, name, body](RequestContext& ctx) {
              trace_.push_back(name);
              body(ctx);
              trace_.push_back(name + " after");
            }};
  }

  void Run(const HandlerChain& chain) {
    RequestContext ctx(request_, exchange_);
    ctx.RunChain(chain);
    status_ = ctx.Status();
    header_sent_ = ctx.HeaderSent();
    errors_ = ctx.Errors();
  }

  Request request_;
  FakeExchange exchange_;
  std::vector<std::string> trace_;
  int status_ = 0;
  bool header_sent_ = false;
  std::vector<std::string> errors_;
};

TEST_F(ChainTest, PassOnRunsTheRestNowAndReturnsWhenItHasFinished) {
  Run({Around("a"), Around("b"), Plain("c")});
  EXPECT_EQ(trace_, (std::vector<std::string>{"a", "b", "c", "b after", "a after"}));
}

TEST_F(ChainTest, AHandlerThatReturnsWithoutPassingOnDoesNotStopTheChain) {
  // b and c never pass on; the enclosing PassOn of a runs each of them in turn, each once.
  Run({Around("a"), Plain("b"), Plain("c"), Around("d"), Plain("e")});
  EXPECT_EQ(trace_, (std::vector<std::string>{"a", "b", "c", "d", "e", "d after", "a after"}));
  // Without any PassOn at all the chain still runs through, as the router starts it.
  trace_.clear();
  Run({Plain("a"), Plain("b")});
  EXPECT_EQ(trace_, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ChainTest, EndWithStatusSendsTheHeadAndNoLaterHandlerStarts) {
  Run({Around("a"), Custom("b", [](RequestContext& ctx) { ctx.EndWithStatus(204); }), Plain("c")});
  // b finishes its own code and a, still running inside PassOn, finishes too; c never starts.
  EXPECT_EQ(trace_, (std::vector<std::string>{"a", "b", "b after", "a after"}));
  EXPECT_EQ(status_, 204);
  EXPECT_TRUE(header_sent_);
  EXPECT_EQ(ParseRawReply(exchange_.written()).status, 204);
}

TEST_F(ChainTest, EndingTheChainInsideAPassOnStopsTheOuterLoopToo) {
  // c ends the chain from deep inside; neither d (after c) nor anything after b's PassOn starts.
  Run({Around("a"), Around("b"), Custom("c", [](RequestContext& ctx) { ctx.EndChain(); }), Plain("d")});
  EXPECT_EQ(trace_, (std::vector<std::string>{"a", "b", "c", "c after", "b after", "a after"}));
  EXPECT_FALSE(header_sent_);
}

TEST_F(ChainTest, AFailedReplyIsRecordedAndEndsTheChain) {
  exchange_.FailWrites();
  Run({Around("a"), Custom("b", [](RequestContext& ctx) { ctx.ReplyJson(200, JsonValue(1)); }), Plain("c")});
  EXPECT_EQ(trace_, (std::vector<std::string>{"a", "b", "b after", "a after"}));
  EXPECT_EQ(errors_, (std::vector<std::string>{"write: broken pipe"}));

  trace_.clear();
  Run({Custom("b", [](RequestContext& ctx) { ctx.ReplyData(200, "text/plain", "x"); }), Plain("c")});
  EXPECT_EQ(trace_, (std::vector<std::string>{"b", "b after"}));
}

// The reply state rules every handler relies on.
class ReplyStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request_.method = "GET";
    SetPipelineMode(PipelineMode::kDebug);
  }
  void TearDown() override { SetPipelineMode(PipelineMode::kRelease); }
  Request request_;
  FakeExchange exchange_;
};

TEST_F(ReplyStateTest, TheLastStatusRecordedBeforeTheHeadIsTheOneSent) {
  RequestContext ctx(request_, exchange_);
  ctx.RecordStatus(404);
  ctx.RecordStatus(0);
  ctx.RecordStatus(-3);
  ctx.RecordStatus(201);
  EXPECT_EQ(ctx.Status(), 201);
  ctx.SendHeaderNow();
  ASSERT_TRUE(ctx.HeaderSent());

  testing::CapturedOutput out(STDOUT_FILENO);
  ctx.RecordStatus(500);
  const std::string printed = out.Text();
  EXPECT_EQ(ctx.Status(), 201);
  EXPECT_EQ(printed,
            "[DEPOT-debug] [WARNING] Headers were already written. Wanted to override status code 201 with 500\n");
  EXPECT_EQ(ParseRawReply(exchange_.written()).status, 201);
}

TEST_F(ReplyStateTest, SetHeaderCanonicalisesReplacesAndRemoves) {
  RequestContext ctx(request_, exchange_);
  ctx.SetHeader("content-type", "text/plain");
  ctx.SetHeader("X-Thing", "one");
  ctx.SetHeader("x-thing", "two");
  ctx.SetHeader("Cache-Control", "no-cache");
  ctx.SetHeader("cache-control", "");
  ctx.ReplyData(200, "application/json", "{}");
  const testing::RawReply reply = ParseRawReply(exchange_.written());
  // A content type set earlier wins over the one ReplyData would set.
  EXPECT_EQ(reply.HeaderOr("Content-Type"), "text/plain");
  EXPECT_EQ(reply.HeaderOr("X-Thing"), "two");
  EXPECT_EQ(reply.HeaderOr("Cache-Control"), "(absent)");
  EXPECT_EQ(reply.HeaderOr("Content-Length"), "2");
  EXPECT_EQ(reply.body, "{}");
}

TEST_F(ReplyStateTest, ReplyJsonWritesCompactJsonWithItsType) {
  RequestContext ctx(request_, exchange_);
  JsonValue::Object object;
  object.emplace("b", JsonValue("<&>"));
  object.emplace("a", JsonValue(-1));
  ctx.ReplyJson(200, JsonValue(std::move(object)));
  const testing::RawReply reply = ParseRawReply(exchange_.written());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.HeaderOr("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"a":-1,"b":"\u003c\u0026\u003e"})");
}

}  // namespace
}  // namespace depot
