// The remote fetch and store endpoint end to end, against helper servers on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/http_client.h"
#include "support/loopback_servers.h"
#include "support/server_process.h"

namespace depot::testing {
namespace {

namespace fs = std::filesystem;
const std::string kApi = "http://files.example";


class RemoteFetchEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = std::make_unique<LoopbackHttpServer>([](const LoopbackRequest& request) {
      if (request.target == "/a.png") return HttpReply(200, "remote image bytes");
      if (request.target == "/missing") return HttpReply(404, "<h1>not here</h1>");
      if (request.target == "/empty") return HttpReply(200, "");
      if (request.target == "/cut")
        return LoopbackReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", .close = true};
      return HttpReply(500, "unexpected");
    });
    server_ = std::make_unique<ServerProcess>(ServerOptions{.api_url = kApi});
  }
  HttpResponse Store(const std::string& path, const std::string& url, const std::string& filename) {
    return Fetch(server_->port(), "POST", "/download", {{"Content-Type", "application/x-www-form-urlencoded"}},
                 "path=" + FormEncode(path) + "&url=" + FormEncode(url) + "&filename=" + FormEncode(filename));
  }
  fs::path Stored(const std::string& relative) const { return server_->dir() / relative; }
  std::unique_ptr<LoopbackHttpServer> remote_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(RemoteFetchEndpointTest, StoresTheBodyWhereTheFolderTableSays) {
  struct Case {
    std::string path;
    std::string stored;
    std::string link;
  } cases[] = {
      {"./download/files/remote/", "download/files/remote/a.png", kApi + "/files/remote/a.png"},
      {"download", "download/a.png", kApi + "/a.png"},
      {"/srv/files", "srv/files/a.png", kApi + "/srv/files/a.png"},
      {"download/files/download", "download/files/download/a.png", kApi + "/files/download/a.png"},
      {"./", "a.png", kApi + "/a.png"},
  };
  for (const auto& c : cases) {
    HttpResponse response = Store(c.path, remote_->Url("/a.png"), "a.png");
    EXPECT_EQ(response.body, R"({"code":0,"data":{"url":")" + c.link + R"("},"msg":"ok"})") << c.path;
    EXPECT_EQ(ReadFile(Stored(c.stored)), "remote image bytes") << c.path;
  }
  EXPECT_FALSE(fs::exists("/srv/files/a.png")) << "never at the root of the file system";
  ASSERT_TRUE(server_->WaitForStdout("\"/download\"\n"));
  EXPECT_EQ(server_->Stdout().find("mkdir success!\nmkdir success!\nmkdir success!\ntrue\n[DEPOT]"),
            server_->Stdout().find("mkdir success!")) << server_->Stdout();
}

TEST_F(RemoteFetchEndpointTest, AnyStatusIsStoredAndEmptyBodiesToo) {
  EXPECT_NE(Store("download/r", remote_->Url("/missing"), "page.html").body.find("\"msg\":\"ok\""), std::string::npos);
  EXPECT_EQ(ReadFile(Stored("download/r/page.html")), "<h1>not here</h1>");
  EXPECT_NE(Store("download/r", remote_->Url("/empty"), "empty.txt").body.find("\"msg\":\"ok\""), std::string::npos);
  EXPECT_TRUE(fs::exists(Stored("download/r/empty.txt")));
  EXPECT_EQ(fs::file_size(Stored("download/r/empty.txt")), 0u);
}

TEST_F(RemoteFetchEndpointTest, AFailedFetchIsAnsweredThenRecordedWithoutAnAccessLogLine) {
  HttpResponse response = Store("download/x", "", "a.png");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"code":-1,"data":{},"msg":"Get \"\": unsupported protocol scheme \"\""})");
  HttpResponse ftp = Store("download/x", "ftp://127.0.0.1/a", "a.png");
  EXPECT_EQ(ftp.body, R"({"code":-1,"data":{},"msg":"Get \"ftp://127.0.0.1/a\": unsupported protocol scheme \"ftp\""})");
  HttpResponse masked = Store("download/x", "http://user:secret@127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/a", "a.png");
  EXPECT_NE(masked.body.find("http://user:***@127.0.0.1:"), std::string::npos) << masked.body;
  EXPECT_EQ(masked.body.find("secret"), std::string::npos);

  // The process serves on, and the failures left no access-log line and nothing on disk.
  EXPECT_EQ(Fetch(server_->port(), "OPTIONS", "/after").status, 204);
  ASSERT_TRUE(server_->WaitForStdout("/after"));
  EXPECT_EQ(server_->Stdout().find("\"/download\""), std::string::npos) << server_->Stdout();
  const std::string err = server_->Stderr();
  EXPECT_NE(err.find("\n\n\033[31m"), std::string::npos);
  EXPECT_NE(err.find("[Recovery] "), std::string::npos);
  EXPECT_NE(err.find("Get \"\": unsupported protocol scheme \"\"\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(Stored("download")));
}

TEST(RemoteFetchDebugTest, TheDebugRecordDumpsTheRequestWithSecretsMaskedAndATrace) {
  ServerProcess server(ServerOptions{.mode = "debug"});
  HttpResponse response = Fetch(server.port(), "POST", "/download",
                                {{"Content-Type", "application/x-www-form-urlencoded"},
                                 {"Authorization", "Bearer very-secret"},
                                 {"Cookie", "session=very-secret"}},
                                "path=x&url=&filename=a");
  EXPECT_EQ(response.status, 200);
  ASSERT_TRUE(server.WaitForStdout("Wanted to override"));
  EXPECT_NE(server.Stdout().find(
                "[DEPOT-debug] [WARNING] Headers were already written. Wanted to override status code 200 with 500\n"),
            std::string::npos);
  const std::string err = server.Stderr();
  EXPECT_NE(err.find("POST /download HTTP/1.1\r\nHost: 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("\r\nAuthorization: *\r\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\r\nCookie: *\r\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("very-secret"), std::string::npos) << err;
  EXPECT_NE(err.find("upload_download.cpp:"), std::string::npos) << "the trace starts where the fetch failed";
  EXPECT_NE(err.find("\033[0m"), std::string::npos);
}

TEST_F(RemoteFetchEndpointTest, ABodyCutShortLeavesNoFileBehind) {
  HttpResponse response = Store("download/cut", remote_->Url("/cut"), "part.bin");
  EXPECT_NE(response.body.find(R"("code":-1)"), std::string::npos);
  EXPECT_NE(response.body.find("\"msg\":\"读取数据错误"), std::string::npos) << response.body;
  EXPECT_FALSE(fs::exists(Stored("download/cut/part.bin")));
  EXPECT_TRUE(fs::is_empty(Stored("download/cut"))) << "no temporary file left";
}

TEST_F(RemoteFetchEndpointTest, StoredPathsStayInsideTheWorkingDirectory) {
  for (auto [path, filename] : {std::pair{"download", "../../escape.txt"}, std::pair{"a/../../b", "x.txt"},
                                std::pair{"", "/tmp/escape.txt"}}) {
    HttpResponse response = Store(path, remote_->Url("/a.png"), filename);
    EXPECT_NE(response.body.find(R"("code":-1)"), std::string::npos) << path << " " << filename;
  }
  EXPECT_FALSE(fs::exists(server_->dir().parent_path() / "escape.txt"));
  EXPECT_TRUE(remote_->Requests().empty()) << "refused before anything was fetched";

  HttpResponse no_name = Store("download/files", remote_->Url("/a.png"), "");
  EXPECT_EQ(no_name.body,
            R"({"code":-1,"data":{},"msg":"Fail to OpenFile :open download/files/: is a directory \n"})");
}

TEST_F(RemoteFetchEndpointTest, StalledFetchesHoldUpNoOtherRequest) {
  SilentServer silent;
  std::vector<std::thread> stalled;
  std::vector<std::unique_ptr<TestConnection>> connections;
  const std::string body = "path=download&filename=s&url=" + FormEncode(silent.Url("/s"));
  for (int i = 0; i < 20; ++i) {
    connections.push_back(std::make_unique<TestConnection>(server_->port()));
    connections.back()->Send("POST /download HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  for (int attempt = 0; attempt < 200 && silent.ConnectionCount() < 20; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(silent.ConnectionCount(), 20);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Fetch(server_->port(), "OPTIONS", "/meanwhile").status, 204);
  HttpResponse stored = Store("download", remote_->Url("/a.png"), "meanwhile.png");
  EXPECT_NE(stored.body.find("\"msg\":\"ok\""), std::string::npos);
}

}  // namespace
}  // namespace depot::testing
