// The links that uploads hand back (ApiUrl + "/files/...") open on depot itself: ./download/files
// is served at /files/ with the rules of the download tree, and nothing more.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/http_client.h"
#include "support/server_process.h"

namespace depot::testing {
namespace {

namespace fs = std::filesystem;

// The ApiUrl the server is started with; links in upload replies begin with it.
const std::string kApi = "http://files.example";

// The link's path on depot: what follows ApiUrl in a reply's link member.
std::string LinkTarget(const std::string& body, const std::string& key) {
  std::smatch match;
  // Searches the reply for "key":"<kApi><path>" and returns the path part. An empty result means
  // there is no such link, and callers treat that as a failure.
  if (!std::regex_search(body, match, std::regex("\"" + key + "\":\"" + kApi + "([^\"]+)\""))) return {};
  return match[1];
}

class FilesTreeTest : public ::testing::Test {
 protected:
  // One server for the suite, started with kApi as its ApiUrl so that upload links map back to a
  // path on it. outside-files.txt lies in download/ but above download/files, so it should be
  // reachable only under /download/.
  static void SetUpTestSuite() {
    server_ = new ServerProcess(ServerOptions{.api_url = kApi});
    const fs::path root = server_->dir() / "download";
    WriteFile(root / "files/clip.bin", std::string(5000, 'v'));
    WriteFile(root / "files/site/index.html", "<p>files home</p>");
    WriteFile(root / "outside-files.txt", "only under /download/");
    WriteFile(server_->dir() / "conf/secret.txt", "outside");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port(); }
  static ServerProcess* server_;
};
ServerProcess* FilesTreeTest::server_ = nullptr;

TEST_F(FilesTreeTest, EveryUploadLinkOpensWithTheStoredBytes) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  struct Case {
    const char* route;
    std::vector<FormPart> parts;
    const char* link_key;
    std::string content;
  } cases[] = {
      {"/upload_img", {{"file", png, "a.png", "image/png"}}, "path_url", png},
      {"/upload_language", {{"file", R"({"hi":"你好"})", "zh.json", "application/json"}}, "path_url",
       R"({"hi":"你好"})"},
      {"/upload_img_appoint_dir",
       {{"config_path", "download/files/banner/"}, {"res_path", "/files/banner/"}, {"file", png, "b.png", "image/png"}},
       "path_url", png},
      {"/upload_editor", {{"upfile", png, "c.png", "image/png"}}, "url", png},
  };
  // Each upload route must hand back a link whose path on this server returns the uploaded bytes.
  // This includes the route that takes its target folder and link prefix from form fields.
  for (const auto& c : cases) {
    const HttpResponse reply = PostForm(port(), c.route, c.parts);
    const std::string target = LinkTarget(reply.body, c.link_key);
    ASSERT_FALSE(target.empty()) << c.route << ": " << reply.body;
    const HttpResponse file = Fetch(port(), "GET", target);
    EXPECT_EQ(file.status, 200) << c.route << " -> " << target;
    EXPECT_EQ(file.body, c.content) << c.route << " -> " << target;
  }
}

TEST_F(FilesTreeTest, SameFileUnderBothPrefixesWithTheTreesHeaders) {
  const HttpResponse via_files = Fetch(port(), "GET", "/files/clip.bin");
  const HttpResponse via_download = Fetch(port(), "GET", "/download/files/clip.bin");
  EXPECT_EQ(via_files.status, 200);
  EXPECT_EQ(via_files.body, via_download.body);
  // /files/ must reuse the tree's headers, so each one is compared with the /download/ reply for
  // the same file.
  for (const char* header : {"Content-Type", "Accept-Ranges", "Last-Modified", "Access-Control-Allow-Origin", "Cache-Control"}) {
    ASSERT_NE(via_files.Header(header), nullptr) << header;
    EXPECT_EQ(*via_files.Header(header), *via_download.Header(header)) << header;
  }
}

TEST_F(FilesTreeTest, RangesConditionalsAndHeadAsInTheDownloadTree) {
  // clip.bin is 5000 bytes of 'v', so 10-19 is ten bytes and 9000- starts past the end.
  const HttpResponse part = Fetch(port(), "GET", "/files/clip.bin", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(*part.Header("Content-Range"), "bytes 10-19/5000");
  EXPECT_EQ(part.body, std::string(10, 'v'));
  EXPECT_EQ(Fetch(port(), "GET", "/files/clip.bin", {{"Range", "bytes=9000-"}}).status, 416);

  const HttpResponse head = Fetch(port(), "HEAD", "/files/clip.bin");
  EXPECT_EQ(*head.Header("Content-Length"), "5000");
  // Conditionals and HEAD are expected to behave as they do in the download tree.
  EXPECT_EQ(Fetch(port(), "GET", "/files/clip.bin", {{"If-Modified-Since", *head.Header("Last-Modified")}}).status, 304);
  EXPECT_EQ(Fetch(port(), "GET", "/files/clip.bin", {{"If-Match", "\"abc\""}}).status, 412);
}

TEST_F(FilesTreeTest, RedirectsIndexPagesAndNoListings) {
  struct Case {
    const char* target;
    int status;
    const char* location;  // nullptr: none expected
  } cases[] = {{"/files", 301, "/files/"},            // the router's trailing-slash redirect
               {"/files/site", 301, "site/"},         // folder without its slash
               {"/files/site/index.html", 301, "./"},  // index pages by their folder
               {"/files/clip.bin/", 301, "../clip.bin"}};
  // "/files" itself is redirected by the router with an absolute Location. Redirects inside the
  // tree stay relative, as they do under /download/.
  for (const auto& c : cases) {
    const HttpResponse response = Fetch(port(), "GET", c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    ASSERT_NE(response.Header("Location"), nullptr) << c.target;
    EXPECT_EQ(*response.Header("Location"), c.location) << c.target;
  }
  EXPECT_EQ(Fetch(port(), "GET", "/files/site/").body, "<p>files home</p>");
  // There is no index at the files root, so it gives 404, with no listing that could reveal stored
  // names.
  const HttpResponse root = Fetch(port(), "GET", "/files/");
  EXPECT_EQ(root.status, 404);
  EXPECT_EQ(root.body.find("clip.bin"), std::string::npos);
}

TEST_F(FilesTreeTest, NothingAboveTheFilesFolderAndNoWrites) {
  // Each target tries to climb to a file that exists above download/files.
  for (const char* target : {"/files/../outside-files.txt", "/files/%2e%2e/outside-files.txt",
                             "/files/../../conf/secret.txt", "/files//../conf/secret.txt"}) {
    const HttpResponse response = Fetch(port(), "GET", target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body, "") << target;
  }
  // Confirms that the file exists, so the 404s above come from the prefix boundary and not from a
  // missing file.
  EXPECT_EQ(Fetch(port(), "GET", "/download/outside-files.txt").status, 200);
  // Write methods sent with a body get 404 under /files/, and the stored bytes are checked below
  // to be unchanged.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    const HttpResponse response = Fetch(port(), method, "/files/clip.bin", {}, "replaced");
    EXPECT_EQ(response.status, 404) << method;
  }
  EXPECT_EQ(ReadFile(server_->dir() / "download/files/clip.bin"), std::string(5000, 'v'));
}

}  // namespace
}  // namespace depot::testing
