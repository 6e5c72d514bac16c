// The fetch-and-store endpoint run alone against the fake exchange, with a loopback server as
// the remote, in a scratch working directory.
#include "handlers/upload_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/handler_run.h"
#include "support/loopback_servers.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"

namespace depot {
namespace {

namespace fs = std::filesystem;
using testing::HandlerRun;
using testing::RunWithForm;

// Each test gets a fresh scratch folder as its working directory. Relative stored paths such as
// download/files/... therefore land inside it, and the emptiness checks see only what the handler
// wrote.
class UploadDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch_.EnterAsWorkingDirectory(); }
  testing::ScratchFolder scratch_{"upload-download"};
  // Direct, whatever the environment says about proxies; the remote helpers live on loopback.
  RemoteFetcher fetcher_{FetchSettings{.allow_private = true}};
  // fetcher_ is declared before handler_, so it is built first and is still alive when handler_
  // uses it through its pointer. api_url is the base the tests expect at the front of every
  // returned link.
  const NamedHandler handler_ = UploadDownload({.api_url = "http://api.example", .fetcher = &fetcher_});
};

TEST_F(UploadDownloadTest, StoresTheBodyAndLinksBelowTheConfiguredPrefix) {
  EXPECT_EQ(handler_.name, "depot::UploadDownload");
  // The remote answers 404, yet the cases expect code 0 and the body stored. The handler stores
  // whatever body comes back, whatever its status.
  testing::LoopbackHttpServer remote([](const testing::LoopbackRequest&) { return testing::HttpReply(404, "page"); });
  struct Case {
    std::string path;
    std::string stored;
    std::string url;
  };
  // A leading "./" and a missing trailing slash both end up at the same layout. For example,
  // "download/files/download" plus "a.png" is stored at download/files/download/a.png and linked
  // as api_url + "/files/download/a.png". Only the first "download" segment is left out of the
  // link.
  for (const Case& c : {
           Case{"./download/files/remote/", "download/files/remote/a.png", "http://api.example/files/remote/a.png"},
           Case{"download/files/download", "download/files/download/a.png", "http://api.example/files/download/a.png"},
       }) {
    const HandlerRun run =
        RunWithForm(handler_, {{"path", c.path}, {"url", remote.Url("/a.png")}, {"filename", "a.png"}});
    EXPECT_EQ(run.reply.body, R"({"code":0,"data":{"url":")" + c.url + R"("},"msg":"ok"})") << c.path;
    EXPECT_EQ(testing::ReadFile(c.stored), "page") << c.path;
    // After a successful store, the handler's printed output ends with a "true" line.
    EXPECT_TRUE(run.out.ends_with("true\n")) << run.out;
  }
}

// An empty url fails inside the fetch. The reply is still status 200, but with code -1 and the
// fetch error as msg. stopped carries that same text, and no file or folder is left behind.
TEST_F(UploadDownloadTest, AFailedFetchIsAnsweredThenStopsTheHandler) {
  const HandlerRun run = RunWithForm(handler_, {{"path", "download/files"}, {"url", ""}, {"filename", "a.png"}});
  EXPECT_EQ(run.reply.status, 200);
  EXPECT_EQ(run.reply.body, R"({"code":-1,"data":{},"msg":"Get \"\": unsupported protocol scheme \"\""})");
  ASSERT_TRUE(run.stopped.has_value());
  EXPECT_EQ(*run.stopped, R"(Get "": unsupported protocol scheme "")");
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

// A filename that climbs out with "../" is refused before any request reaches the remote, so
// Requests() stays empty. Unlike a failed fetch, this refusal does not stop the handler.
TEST_F(UploadDownloadTest, AStoredPathOutsideTheWorkingDirectoryIsRefusedBeforeFetching) {
  testing::LoopbackHttpServer remote([](const testing::LoopbackRequest&) { return testing::HttpReply(200, "x"); });
  const HandlerRun run =
      RunWithForm(handler_, {{"path", "download/files"}, {"url", remote.Url("/")}, {"filename", "../../../escape.png"}});
  EXPECT_NE(run.reply.body.find(R"("code":-1)"), std::string::npos) << run.reply.body;
  EXPECT_FALSE(run.stopped.has_value());
  EXPECT_TRUE(remote.Requests().empty());
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

}  // namespace
}  // namespace depot
