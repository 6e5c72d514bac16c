// The upload endpoints end to end: images, appointed-folder images, editor images, language files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "support/http_client.h"
#include "support/server_process.h"

namespace depot::testing {
namespace {

namespace fs = std::filesystem;

// Passed to the server as its api_url; every path_url and editor url below is expected to begin
// with it verbatim.
const std::string kApi = "http://files.example";
// ExpectJsonReply compares these envelopes byte for byte with the whole reply body, so any change
// in spacing, member order or message text fails the test.
const std::string kUploadFailed = R"({"code":-1,"data":{},"msg":"上传失败!"})";
const std::string kOnlyImages = R"({"code":-1,"data":{},"msg":"上传失败!只允许png,jpg,gif,jpeg,webp,svg文件"})";
const std::string kOnlyJson = R"({"code":-1,"data":{},"msg":"上传失败!只允许json文件"})";

// Gives the local year and month as six digits, the folder name the server is expected to use for
// this month.
std::string CurrentMonth() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[8];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions; the eight-byte buffer holds
  // the six digits and the terminator.
  std::snprintf(text, sizeof text, "%04d%02d", local.tm_year + 1900, local.tm_mon + 1);
  return text;
}

// The text of a JSON string member, for replies whose strings hold no escapes.
std::string Member(const std::string& body, const std::string& key) {
  std::smatch match;
  // Takes the first quoted string after the key, allowing backslash escapes inside it, and gives
  // an empty string when the key is absent; the key is spliced into the pattern unescaped, so it
  // must hold no regex metacharacters.
  if (!std::regex_search(body, match, std::regex("\"" + key + "\":\"((?:[^\"\\\\]|\\\\.)*)\""))) return {};
  // Drops each escaping backslash, so a reply holding a\/b yields a/b.
  return std::regex_replace(std::string(match[1]), std::regex(R"(\\(.))"), "$1");
}

// Each test starts its own server process, so stored files and console output from one test never
// reach another.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<ServerProcess>(ServerOptions{.api_url = kApi}); }
  int port() const { return server_->port(); }
  // The reply paths begin with "./", which still resolves correctly once joined onto the server
  // directory.
  fs::path Stored(const std::string& relative) const { return server_->dir() / relative; }
  std::unique_ptr<ServerProcess> server_;
};

// The ASSERT returns only from this helper, so a missing Content-Type skips the remaining checks
// here but the calling test carries on.
void ExpectJsonReply(const HttpResponse& response, const std::string& body) {
  EXPECT_EQ(response.status, 200);
  ASSERT_NE(response.Header("Content-Type"), nullptr);
  EXPECT_EQ(*response.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.body, body);
}

TEST_F(UploadTest, ImageIsStoredUnderAStampNameInTheMonthFolder) {
  HttpResponse response = PostForm(port(), "/upload_img", {{"file", "\x89PNG-bytes", "photo.PNG", "image/png"}});
  EXPECT_EQ(response.status, 200);
  const std::string month = CurrentMonth();
  std::smatch parts;
  const std::string path = Member(response.body, "path");
  // A six-digit month folder, then ten digits and four more, with the extension lowercased from
  // the client's .PNG.
  ASSERT_TRUE(std::regex_match(path, parts, std::regex(R"(\./download/files/img/(\d{6})/(\d{10})(\d{4})\.png)")))
      << response.body;
  EXPECT_EQ(parts[1], month);
  // The last four digits must fall within 1000 to 9998.
  int random = std::stoi(parts[3]);
  EXPECT_GE(random, 1000);
  EXPECT_LE(random, 9998);
  const std::string name = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(Member(response.body, "path_url"), kApi + "/files/img/" + month + "/" + name);
  EXPECT_EQ(response.body, R"({"code":0,"data":{"path":")" + path + R"(","path_url":")" + kApi + "/files/img/" +
                               month + "/" + name + R"("},"msg":"上传成功!"})");
  EXPECT_EQ(ReadFile(Stored(path)), "\x89PNG-bytes");
}

// How many access-log lines for `path` standard output holds, once it holds at least `count`
// (bounded wait): the client has its reply before the line is written.
std::size_t WaitForLogLines(const ServerProcess& server, const std::string& path, std::size_t count) {
  // An access-log line ends with the quoted path and a newline, so counting this suffix counts the
  // lines for that path.
  const std::string line_end = "\"" + path + "\"\n";
  std::size_t found = 0;
  // Polls about every 10 ms for up to about five seconds; the count restarts on each poll because
  // Stdout returns the whole output so far.
  for (int waited = 0; waited <= 5000; waited += 10) {
    const std::string out = server.Stdout();
    found = 0;
    for (std::size_t at = out.find(line_end); at != std::string::npos; at = out.find(line_end, at + 1)) ++found;
    if (found >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return found;
}

TEST_F(UploadTest, ConsoleShowsEachNewFolderOnceThenTheResult) {
  // Each request's log line is waited for before the next request, so the lines cannot cross.
  PostForm(port(), "/upload_img", {{"file", "a", "a.png"}});
  ASSERT_EQ(WaitForLogLines(*server_, "/upload_img", 1), 1u);
  PostForm(port(), "/upload_img", {{"file", "b", "b.gif"}});
  ASSERT_EQ(WaitForLogLines(*server_, "/upload_img", 2), 2u);
  PostForm(port(), "/upload_language", {{"file", "{}", "zh.json"}});
  ASSERT_TRUE(server_->WaitForStdout("upload_language"));
  const std::string out = server_->Stdout();
  // The first image upload is expected to print four folder creations, then true and its log line;
  // the second prints only true and its log line, because the folders already exist.
  std::regex sequence(
      "mkdir success!\nmkdir success!\nmkdir success!\nmkdir success!\ntrue\n\\[DEPOT\\][^\n]*/upload_img\"\n"
      "true\n\\[DEPOT\\][^\n]*/upload_img\"\n");
  EXPECT_TRUE(std::regex_search(out, sequence)) << out;
}

// Each case lacks a required field, uses a disallowed extension, or names an appointed folder that
// is absolute or climbs out through "..".
TEST_F(UploadTest, FailuresAnswerTheEnvelopeAndTouchNothing) {
  struct Case {
    std::string target;
    std::vector<FormPart> parts;
    std::string reply;
  } cases[] = {
      {"/upload_img", {{"other", "x", "a.png"}}, kUploadFailed},
      {"/upload_img", {{"file", "x", "photo.bmp"}}, kOnlyImages},
      {"/upload_img", {{"file", "x", "photo"}}, kOnlyImages},
      {"/upload_img_appoint_dir", {{"file", "x", "a.png"}, {"config_path", "static/"}}, kUploadFailed},
      {"/upload_img_appoint_dir", {{"file", "x", "a.png"}, {"config_path", "static/"}, {"res_path", ""}}, kUploadFailed},
      {"/upload_img_appoint_dir", {{"file", "x", "a.bmp"}, {"config_path", "s/"}, {"res_path", "/s/"}}, kOnlyImages},
      {"/upload_img_appoint_dir", {{"file", "x", "a.png"}, {"config_path", "/tmp/out/"}, {"res_path", "/s/"}}, kUploadFailed},
      {"/upload_img_appoint_dir", {{"file", "x", "a.png"}, {"config_path", "up/../../x/"}, {"res_path", "/s/"}}, kUploadFailed},
      {"/upload_editor", {{"file", "x", "a.png"}}, kUploadFailed},
      {"/upload_editor", {{"upfile", "x", "a.txt"}}, kOnlyImages},
      {"/upload_language", {{"upfile", "{}", "zh.json"}}, kUploadFailed},
  };
  for (const auto& c : cases) ExpectJsonReply(PostForm(port(), c.target, c.parts), c.reply);
  ExpectJsonReply(Fetch(port(), "POST", "/upload_img", {}, "not a form"), kUploadFailed);
  ExpectJsonReply(Fetch(port(), "GET", "/upload_editor"), kUploadFailed);

  for (const char* name : {"a.json.bak", "lang", "lang.", "x.jsonx"})
    ExpectJsonReply(PostForm(port(), "/upload_language", {{"file", "{}", name}}), kOnlyJson);

  // No failure may create a folder, whether in the store or at the absolute path that was
  // requested.
  EXPECT_FALSE(fs::exists(Stored("download")));
  EXPECT_FALSE(fs::exists(Stored("static")));
  EXPECT_FALSE(fs::exists(Stored("x")));
  EXPECT_FALSE(fs::exists("/tmp/out"));
  // Waiting for the last request's log line first means a late request cannot print after the
  // checks below.
  ASSERT_TRUE(server_->WaitForStdout("upload_language"));
  // Failures must print none of the lines that successful uploads print.
  for (const char* printed : {"mkdir", "true", "false"})
    EXPECT_EQ(server_->Stdout().find(std::string("\n") + printed), std::string::npos) << printed;
}

TEST_F(UploadTest, AppointedFolderAndLinkArePlainConcatenations) {
  const std::string month = CurrentMonth();
  HttpResponse slash = PostForm(port(), "/upload_img_appoint_dir",
                                {{"config_path", "static/banner/"}, {"res_path", "/banner/"}, {"file", "x", "a.webp"}});
  const std::string path = Member(slash.body, "path");
  // The month is appended to config_path as given, and the file name is fourteen digits.
  ASSERT_TRUE(std::regex_match(path, std::regex("static/banner/" + month + R"(/\d{14}\.webp)"))) << slash.body;
  EXPECT_EQ(Member(slash.body, "path_url"), kApi + "/banner/" + month + "/" + path.substr(path.rfind('/') + 1));
  EXPECT_TRUE(fs::is_regular_file(Stored(path)));

  HttpResponse joined = PostForm(port(), "/upload_img_appoint_dir",
                                 {{"config_path", "static/banner"}, {"res_path", "/b"}, {"file", "x", "a.svg"}});
  const std::string joined_path = Member(joined.body, "path");
  // Without a trailing slash on config_path, the month is glued directly onto the folder name.
  EXPECT_TRUE(std::regex_match(joined_path, std::regex("static/banner" + month + R"(/\d{14}\.svg)"))) << joined.body;
  EXPECT_TRUE(fs::is_regular_file(Stored(joined_path)));
}

TEST_F(UploadTest, EditorAnswersInItsOwnFormAndPrintsNothing) {
  const std::string month = CurrentMonth();
  HttpResponse response = PostForm(port(), "/upload_editor", {{"upfile", "webp-bytes", "shot.WEBP"}});
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(
      response.body, parts,
      std::regex(R"re(\{"state":"SUCCESS","title":"(\./download/files/editor/)re" + month +
                 R"re(/(\d{14}\.webp))","type":"\.webp","url":"([^"]*)"\})re")))
      << response.body;
  // Unlike the image endpoints' path_url, the editor url keeps the /download prefix.
  EXPECT_EQ(parts[3], kApi + "/download/files/editor/" + month + "/" + std::string(parts[2]));
  EXPECT_EQ(ReadFile(Stored("download/files/editor/" + month + "/" + std::string(parts[2]))), "webp-bytes");
  // The header must appear exactly once.
  EXPECT_EQ(response.CountHeader("Access-Control-Allow-Origin"), 1);
  ASSERT_TRUE(server_->WaitForStdout("upload_editor"));
  const std::string out = server_->Stdout();
  EXPECT_EQ(out.find("mkdir"), std::string::npos);
  EXPECT_EQ(out.find("\ntrue"), std::string::npos);
}

TEST_F(UploadTest, LanguageFilesKeepTheirNamesAndReplaceEachOther) {
  const std::string month = CurrentMonth();
  for (const char* name : {"zh.JSON", ".json", "dir/en.json", "es\\win.json", "ελ λ.json"}) {
    HttpResponse response = PostForm(port(), "/upload_language", {{"file", std::string("{\"n\":\"") + name + "\"}", name}});
    // When the name holds no '/', rfind gives npos and npos + 1 wraps to 0, so the whole name is
    // kept; "dir/en.json" is stored as "en.json", and the backslash name is kept whole.
    std::string stored = std::string(name).substr(std::string(name).rfind('/') + 1);
    EXPECT_EQ(Member(response.body, "path"), "./download/files/json/la/" + month + "/" + stored) << response.body;
    EXPECT_EQ(Member(response.body, "path_url"), kApi + "/files/json/la/" + month + "/" + stored);
    EXPECT_TRUE(fs::is_regular_file(Stored("download/files/json/la/" + month + "/" + stored))) << name;
  }
  // A second upload under the same name replaces the first file's content.
  PostForm(port(), "/upload_language", {{"file", "second", "zh.JSON"}});
  EXPECT_EQ(ReadFile(Stored("download/files/json/la/" + month + "/zh.JSON")), "second");
  // An empty file is still a success and is stored with size zero.
  HttpResponse empty = PostForm(port(), "/upload_language", {{"file", "", "empty.json"}});
  EXPECT_NE(empty.body.find("上传成功!"), std::string::npos);
  EXPECT_EQ(fs::file_size(Stored("download/files/json/la/" + month + "/empty.json")), 0u);
}

TEST_F(UploadTest, AQuerySeparatorErrorFailsTheUploadAlthoughTheBodyIsSound) {
  // The ';' in the query fails the request even though the form is valid.
  ExpectJsonReply(PostForm(port(), "/upload_language?a=1;b=2", {{"file", "{}", "zh.json"}}), kUploadFailed);
}

// Forty-eight uploads run at once, so many of them share the same timestamp; the stored names must
// still differ.
TEST_F(UploadTest, ABurstOfUploadsGetsDistinctPathsAndIntactBytes) {
  constexpr int kUploads = 48;
  std::vector<std::string> paths(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back([&, i] {
      // Odd i posts to /upload_img with field "file" and reads "path"; even i posts to
      // /upload_editor with field "upfile" and reads "title".
      HttpResponse r = PostForm(port(), i % 2 ? "/upload_img" : "/upload_editor",
                                {{i % 2 ? "file" : "upfile", "content-" + std::to_string(i), "a.png"}});
      paths[i] = Member(r.body, i % 2 ? "path" : "title");
    });
  for (auto& thread : threads) thread.join();
  // A failed upload leaves an empty path, which collapses in the set and also shows up here.
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kUploads));
  for (int i = 0; i < kUploads; ++i) EXPECT_EQ(ReadFile(Stored(paths[i])), "content-" + std::to_string(i));
}

TEST_F(UploadTest, ASaveThatCannotBeWrittenIsAFailureWithNoFileLeft) {
  // A regular file where the month folder must go.
  const std::string month = CurrentMonth();
  // A regular file placed where the month folder must go makes folder creation fail.
  WriteFile(Stored("download/files/img/" + month), "in the way");
  WriteFile(Stored("download/files/json/la/" + month), "in the way");
  ExpectJsonReply(PostForm(port(), "/upload_img", {{"file", "x", "a.png"}}), kUploadFailed);
  ExpectJsonReply(PostForm(port(), "/upload_language", {{"file", "{}", "zh.json"}}), kUploadFailed);
  // Here the blocking file sits at the editor folder itself, one level above the month folder.
  WriteFile(Stored("download/files/editor"), "in the way");
  ExpectJsonReply(PostForm(port(), "/upload_editor", {{"upfile", "x", "a.png"}}), kUploadFailed);
  // The blocking file is left untouched.
  EXPECT_EQ(ReadFile(Stored("download/files/img/" + month)), "in the way");
  ASSERT_TRUE(server_->WaitForStdout("upload_language"));
  // Matched exactly as the server prints it, including the ".//" and the error text.
  EXPECT_NE(server_->Stdout().find("mkdir falied[mkdir .//download/files/img/" + month + ": file exists]\n"),
            std::string::npos) << server_->Stdout();
  EXPECT_NE(server_->Stdout().find("false\n"), std::string::npos);
}

TEST_F(UploadTest, CurlUploadsLikeANewUserWould) {
  const fs::path small = server_->dir() / "photo.png";
  const fs::path large = server_->dir() / "large.png";
  // The eight-byte PNG signature followed by a short tail.
  WriteFile(small, std::string("\x89PNG\r\n\x1a\n", 8) + "tiny");
  std::string big(2 * 1024 * 1024, '\0');
  // A repeating pattern over 251 values that includes zero bytes, so a dropped, shifted or
  // truncated byte changes the stored content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  WriteFile(large, big);
  for (const fs::path& file : {small, large}) {
    std::string command = "curl -s --max-time 20 -F file=@" + file.string() + " http://127.0.0.1:" +
                          std::to_string(port()) + "/upload_img";
    // Runs curl through the shell; the temporary file paths are expected to hold no characters the
    // shell would split on.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string reply;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) reply.append(chunk, n);
    // A zero status means curl itself succeeded within its 20-second limit.
    EXPECT_EQ(::pclose(pipe), 0);
    const std::string path = Member(reply, "path");
    ASSERT_FALSE(path.empty()) << reply;
    EXPECT_EQ(ReadFile(Stored(path)), ReadFile(file));
  }
}

}  // namespace
}  // namespace depot::testing
