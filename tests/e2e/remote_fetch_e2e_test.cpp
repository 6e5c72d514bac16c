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
// The helpers listen on loopback, which depot refuses to fetch from unless told otherwise.
const std::string kAllowPrivate = "FetchAllowPrivate = true\n";
// zlib-wrapped deflate of "deflated\n": a coding depot did not offer, so stored as sent.
const std::string kDeflated("\x78\x9c\x4b\x49\x4d\xcb\x49\x2c\x49\x4d\xe1\x02\x00\x0f\x9a\x03\x5f", 17);

std::string FormBody(const std::string& path, const std::string& url, const std::string& filename) {
  return "path=" + FormEncode(path) + "&url=" + FormEncode(url) + "&filename=" + FormEncode(filename);
}

HttpResponse StoreOn(int port, const std::string& path, const std::string& url, const std::string& filename) {
  return Fetch(port, "POST", "/download", {{"Content-Type", "application/x-www-form-urlencoded"}},
               FormBody(path, url, filename));
}


class RemoteFetchEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& request) {
      if (request.target == "/a.png") return HttpReply(200, "remote image bytes");
      if (request.target == "/missing") return HttpReply(404, "<h1>not here</h1>");
      if (request.target == "/empty") return HttpReply(200, "");
      if (request.target == "/cut")
        return LoopbackReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", .close = true};
      if (request.target == "/deflate") return HttpReply(200, kDeflated, {"Content-Encoding: deflate"});
      if (request.target == "/no-host") return HttpReply(302, "", {"Location: " + no_host_target_});
      return HttpReply(500, "unexpected");
    });
    server_ = std::make_unique<ServerProcess>(ServerOptions{.api_url = kApi, .app_lines = kAllowPrivate});
  }
  HttpResponse Store(const std::string& path, const std::string& url, const std::string& filename) {
    return StoreOn(server_->port(), path, url, filename);
  }
  const std::string no_host_target_ = "http:///127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/x";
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
      {"download/files/download", "download/files/download/a.png", kApi + "/files/download/a.png"},
      {"download/files/../other/./", "download/other/a.png", kApi + "/other/a.png"},
      {"", "download/a.png", kApi + "/a.png"},
  };
  for (const auto& c : cases) {
    HttpResponse response = Store(c.path, remote_->Url("/a.png"), "a.png");
    EXPECT_EQ(response.body, R"({"code":0,"data":{"url":")" + c.link + R"("},"msg":"ok"})") << c.path;
    EXPECT_EQ(ReadFile(Stored(c.stored)), "remote image bytes") << c.path;
  }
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
                                "path=download/x&url=&filename=a");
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

// A cross-origin form may post here: nothing it names may land outside ./download, least of all
// depot's own settings, which would take over every link at the next start.
TEST_F(RemoteFetchEndpointTest, TheSettingsFileCannotBeReplaced) {
  const std::string settings_before = ReadFile(Stored("conf/app.ini"));
  for (auto [path, filename] : {std::pair{"conf", "app.ini"}, std::pair{"./download/../conf", "app.ini"},
                                std::pair{"download/..", "conf/app.ini"}, std::pair{"", "../conf/app.ini"},
                                std::pair{"download", "../conf/app.ini"}}) {
    HttpResponse response = Store(path, remote_->Url("/a.png"), filename);
    const std::string shown = std::string(path).empty() ? filename : std::string(path) + "/" + filename;
    EXPECT_EQ(response.body, R"({"code":-1,"data":{},"msg":"refused to store outside ./download: )" + shown + "\"}")
        << path << " " << filename;
  }
  EXPECT_EQ(ReadFile(Stored("conf/app.ini")), settings_before);
  EXPECT_TRUE(remote_->Requests().empty()) << "refused before anything was fetched";
}

TEST_F(RemoteFetchEndpointTest, PathsThatLeaveTheTreeAreRefusedBeforeTheFetch) {
  // A link inside the tree that points out of it is refused too, rather than written through.
  fs::create_directories(Stored("elsewhere"));
  fs::create_directories(Stored("download"));
  fs::create_directory_symlink(Stored("elsewhere"), Stored("download/out"));
  const char* paths[] = {".",   "./",      "download/..", "./download/../conf", "/srv/files", "srv/files",
                         "..",  "../x",    "../download", "downloads",          "download/out", "download/out/deeper"};
  for (const char* path : paths) {
    HttpResponse response = Store(path, remote_->Url("/a.png"), "a.png");
    EXPECT_EQ(response.body,
              R"({"code":-1,"data":{},"msg":"refused to store outside ./download: )" + std::string(path) + "/a.png\"}")
        << path;
  }
  EXPECT_TRUE(remote_->Requests().empty()) << "refused before anything was fetched";
  EXPECT_FALSE(fs::exists(Stored("a.png")));
  EXPECT_FALSE(fs::exists(Stored("srv")));
  EXPECT_TRUE(fs::is_empty(Stored("elsewhere")));
  EXPECT_FALSE(fs::exists(server_->dir().parent_path() / "x"));

  HttpResponse no_name = Store("download/files", remote_->Url("/a.png"), "");
  EXPECT_EQ(no_name.body,
            R"({"code":-1,"data":{},"msg":"Fail to OpenFile :open download/files/: is a directory \n"})");
}

TEST_F(RemoteFetchEndpointTest, OtherCodingsAreStoredAsSentAndRedirectTargetsNeedAHost) {
  EXPECT_NE(Store("download", remote_->Url("/deflate"), "d.bin").body.find("\"msg\":\"ok\""), std::string::npos);
  EXPECT_EQ(ReadFile(Stored("download/d.bin")), kDeflated) << "a deflate body was decoded";

  HttpResponse no_host = Store("download", remote_->Url("/no-host"), "n.bin");
  EXPECT_EQ(no_host.body, R"({"code":-1,"data":{},"msg":"Get \")" + no_host_target_ +
                              R"(\": http: no Host in request URL"})");
  EXPECT_FALSE(fs::exists(Stored("download/n.bin")));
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

// depot runs with HTTP_PROXY set to a helper on loopback that answers for every address: a
// destination that were wrongly let through would reach that helper, never the network, and the
// test would fail on what the helper saw. Loopback destinations never use a proxy; they go
// direct and are judged at the connection itself.
class FetchDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = std::make_unique<LoopbackHttpServer>([](const LoopbackRequest&) { return HttpReply(200, "helper"); });
    proxy_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& request) {
      if (request.target == "http://192.0.2.10/to-private") return HttpReply(302, "", {"Location: http://10.9.8.7/x"});
      if (request.target == "http://192.0.2.10/to-helper")
        return HttpReply(302, "", {"Location: " + helper_->Url("/from-redirect")});
      return HttpReply(200, "proxied " + request.target);
    });
  }
  std::unique_ptr<ServerProcess> Depot(const std::string& app_lines) const {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_->Port());
    return std::make_unique<ServerProcess>(ServerOptions{
        .api_url = kApi,
        .env = {{"HTTP_PROXY", proxy}, {"http_proxy", proxy}, {"NO_PROXY", ""}, {"no_proxy", ""}},
        .app_lines = app_lines});
  }
  std::vector<std::string> ProxiedTargets() const {
    std::vector<std::string> targets;
    for (const LoopbackRequest& request : proxy_->Requests()) targets.push_back(request.target);
    return targets;
  }
  std::unique_ptr<LoopbackHttpServer> helper_;
  std::unique_ptr<LoopbackHttpServer> proxy_;
};

struct Destination {
  std::string url;
  std::string refused_address;  // as the refusal names it
  std::string kind;
};

std::vector<Destination> InternalDestinations(const LoopbackHttpServer& helper) {
  const std::string port = std::to_string(helper.Port());
  return {
      {"http://127.0.0.1:" + port + "/a", "127.0.0.1", "loopback"},
      {"http://[::1]:" + port + "/a", "::1", "loopback"},
      {"http://[::ffff:127.0.0.1]:" + port + "/a", "127.0.0.1", "loopback"},
      {"http://localhost:" + port + "/a", "", "loopback"},
      {"http://10.1.2.3/a", "10.1.2.3", "private"},
      {"http://172.16.5.4/a", "172.16.5.4", "private"},
      {"http://192.168.0.1/a", "192.168.0.1", "private"},
      {"http://100.64.1.1/a", "100.64.1.1", "shared"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254", "link-local"},
      {"http://[fe80::1]/a", "fe80::1", "link-local"},
      {"http://[fd00::1]/a", "fd00::1", "unique-local"},
      {"http://[::ffff:10.0.0.1]/a", "10.0.0.1", "private"},
      {"http://[::ffff:169.254.169.254]/a", "169.254.169.254", "link-local"},
      {"http://224.0.0.1/a", "224.0.0.1", "multicast"},
      {"http://[ff02::1]/a", "ff02::1", "multicast"},
      {"http://0.0.0.0/a", "0.0.0.0", "unspecified"},
      {"http://[::]/a", "::", "unspecified"},
      {"http://255.255.255.255/a", "255.255.255.255", "broadcast"},
  };
}

TEST_F(FetchDestinationTest, InternalDestinationsAreRefusedByDefault) {
  std::unique_ptr<ServerProcess> depot = Depot("");
  for (const Destination& d : InternalDestinations(*helper_)) {
    SCOPED_TRACE(d.url);
    HttpResponse response = StoreOn(depot->port(), "download", d.url, "x.bin");
    const std::string prefix = R"({"code":-1,"data":{},"msg":"Get \")" + d.url + R"(\": destination not allowed: )";
    EXPECT_TRUE(response.body.starts_with(prefix + d.refused_address)) << response.body;
    EXPECT_TRUE(response.body.ends_with(" is an internal address (" + d.kind + ")\"}")) << response.body;
  }
  // Redirects from a destination that is allowed, to one that is not.
  HttpResponse to_private = StoreOn(depot->port(), "download", "http://192.0.2.10/to-private", "x.bin");
  EXPECT_EQ(to_private.body, R"({"code":-1,"data":{},"msg":"Get \"http://10.9.8.7/x\": destination not allowed: )"
                             R"x(10.9.8.7 is an internal address (private)"})x");
  HttpResponse to_helper = StoreOn(depot->port(), "download", "http://192.0.2.10/to-helper", "x.bin");
  EXPECT_NE(to_helper.body.find("destination not allowed: 127.0.0.1 is an internal address (loopback)"),
            std::string::npos) << to_helper.body;

  // A public address is fetched as before (here through the operator's proxy).
  HttpResponse public_address = StoreOn(depot->port(), "download", "http://192.0.2.10/public", "p.bin");
  EXPECT_EQ(public_address.body, R"({"code":0,"data":{"url":")" + kApi + R"(/p.bin"},"msg":"ok"})");
  EXPECT_EQ(ReadFile(depot->dir() / "download/p.bin"), "proxied http://192.0.2.10/public");

  EXPECT_EQ(ProxiedTargets(), (std::vector<std::string>{"http://192.0.2.10/to-private", "http://192.0.2.10/to-helper",
                                                         "http://192.0.2.10/public"}))
      << "a refused destination was handed to the proxy";
  EXPECT_TRUE(helper_->Requests().empty()) << "a refused loopback destination was connected to";
  EXPECT_FALSE(fs::exists(depot->dir() / "download/x.bin"));
}

TEST_F(FetchDestinationTest, FetchAllowPrivateLetsEveryDestinationThrough) {
  std::unique_ptr<ServerProcess> depot = Depot(kAllowPrivate);
  int proxied = 0;
  for (const Destination& d : InternalDestinations(*helper_)) {
    SCOPED_TRACE(d.url);
    HttpResponse response = StoreOn(depot->port(), "download", d.url, "x.bin");
    EXPECT_EQ(response.body.find("not allowed"), std::string::npos) << response.body;
    if (d.kind != "loopback") ++proxied;
  }
  EXPECT_EQ(ProxiedTargets().size(), static_cast<std::size_t>(proxied)) << "each one reached the proxy";
  EXPECT_FALSE(helper_->Requests().empty()) << "loopback destinations go direct";

  HttpResponse to_helper = StoreOn(depot->port(), "download", "http://192.0.2.10/to-helper", "r.bin");
  EXPECT_EQ(to_helper.body, R"({"code":0,"data":{"url":")" + kApi + R"(/r.bin"},"msg":"ok"})");
  EXPECT_EQ(ReadFile(depot->dir() / "download/r.bin"), "helper");
}

TEST_F(FetchDestinationTest, AnUnclearSwitchKeepsTheRefusalAndStaysOutOfTheEcho) {
  std::unique_ptr<ServerProcess> depot = Depot("FetchAllowPrivate = maybe\n");
  HttpResponse response = StoreOn(depot->port(), "download", helper_->Url("/a"), "x.bin");
  EXPECT_NE(response.body.find("destination not allowed"), std::string::npos) << response.body;
  EXPECT_TRUE(helper_->Requests().empty());
  ASSERT_TRUE(depot->WaitForStdout("}\n"));
  EXPECT_TRUE(depot->Stdout().starts_with("&{  " + std::to_string(depot->port()) + " 0s 0s " + kApi + "}\n"))
      << depot->Stdout();
}

}  // namespace
}  // namespace depot::testing
