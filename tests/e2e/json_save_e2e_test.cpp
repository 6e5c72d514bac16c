// The JSON save and download endpoint end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/http_client.h"
#include "support/server_process.h"

namespace depot::testing {
namespace {

namespace fs = std::filesystem;


class JsonSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>();
    fs::create_directories(server_->dir() / "download/files/json");
  }
  HttpResponse Save(const std::string& data, const std::string& name, const std::vector<Header>& extra = {}) {
    auto headers = extra;
    headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    return Fetch(server_->port(), "POST", "/upload_json", headers,
                 "data=" + FormEncode(data) + "&name=" + FormEncode(name));
  }
  std::string Stored(const std::string& file) { return ReadFile(server_->dir() / "download/files/json" / file); }
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(JsonSaveTest, WorkedExamplesAreStoredAndSentBackAsTheDownload) {
  struct Case {
    std::string posted;
    std::string stored;
  } cases[] = {
      {R"({"b":1.0,"a":[1e2,"<x>"]})", R"({"a":[100,"\u003cx\u003e"],"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"n":1e400,"m":[1e400]})", R"({"m":[null],"n":null})"},
      {R"({"big":12345678901234567890})", R"({"big":12345678901234567000})"},
      {R"({ "k" : "\u00e9\/" })", R"({"k":"é/"})"},
      {"[1,2]", "{}"},
      {R"("text")", "{}"},
      {"42", "{}"},
      {"true", "{}"},
      {"null", "null"},
      {"not json", "{}"},
      {"  ", "{}"},
      {"{\"s\":\"\\u2028\\u0001\\u000a\"}", "{\"s\":\"\\u2028\\u0001\\n\"}"},
  };
  for (const auto& c : cases) {
    HttpResponse response = Save(c.posted, "doc");
    EXPECT_EQ(response.status, 200) << c.posted;
    EXPECT_EQ(response.body, c.stored) << c.posted;
    EXPECT_EQ(Stored("doc.json"), c.stored) << c.posted;
    EXPECT_EQ(*response.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(*response.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(*response.Header("Content-Disposition"), "attachment;filename=doc.json");
  }
}

TEST_F(JsonSaveTest, NamesKeepOnlyTheirLastElement) {
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {{"", ".json"}, {"../../x", "x.json"}, {"a/b/y", "y.json"}, {"dir/", ".json"}, {"报告 1", "报告 1.json"}};
  for (const auto& c : cases) {
    HttpResponse response = Save("{}", c.name);
    EXPECT_EQ(*response.Header("Content-Disposition"), "attachment;filename=" + c.file) << c.name;
    EXPECT_EQ(Stored(c.file), "{}") << c.name;
  }
  EXPECT_FALSE(fs::exists(server_->dir() / "x.json"));
  EXPECT_FALSE(fs::exists(server_->dir() / "download/x.json"));
}

TEST_F(JsonSaveTest, ALineBreakInTheNameNeverReachesTheWireAsOne) {
  HttpResponse response = Save("{}", "a\r\nX-Injected: 1");
  EXPECT_EQ(response.Header("X-Injected"), nullptr);
  EXPECT_EQ(*response.Header("Content-Disposition"), "attachment;filename=a  X-Injected: 1.json");
  EXPECT_EQ(Stored("a\r\nX-Injected: 1.json"), "{}");
}

TEST_F(JsonSaveTest, FailuresAnswerTheEnvelope) {
  HttpResponse empty = Save("", "x");
  EXPECT_EQ(empty.body, R"({"code":-1,"data":{},"msg":"信息为空!"})");
  EXPECT_EQ(*empty.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Fetch(server_->port(), "POST", "/upload_json").body, R"({"code":-1,"data":{},"msg":"信息为空!"})");

  fs::remove_all(server_->dir() / "download/files/json");
  HttpResponse missing = Save("{}", "x");
  EXPECT_EQ(missing.body,
            R"({"code":-1,"data":{},"msg":"Fail to OpenFile :open ./download/files/json/x.json: no such file or directory \n"})");
  EXPECT_FALSE(fs::exists(server_->dir() / "download/files/json"));
}

TEST_F(JsonSaveTest, ReplacesKeepPermissionsAndNewFilesGetTheirMode) {
  Save("{\"v\":1}", "same");
  const fs::path file = server_->dir() / "download/files/json/same.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);  // the server inherited this process's mask
  EXPECT_EQ(info.st_mode & 0777, 0755u & ~mask);
  ::chmod(file.c_str(), 0600);
  HttpResponse second = Save("{\"v\":2}", "same");
  EXPECT_EQ(second.body, "{\"v\":2}");
  EXPECT_EQ(Stored("same.json"), "{\"v\":2}");
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(JsonSaveTest, ARangeHeaderStillGetsTheWholeDocument) {
  HttpResponse response = Save(R"({"a":"0123456789"})", "r", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"a":"0123456789"})");
}

TEST_F(JsonSaveTest, DeepDocumentsAreKeptUpToTheNestingLimit) {
  auto nested = [](int depth) { return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; };
  EXPECT_EQ(Save(nested(10000), "deep").body, nested(10000));
  EXPECT_EQ(Save(nested(10001), "deeper").body, "{}");
}

}  // namespace
}  // namespace depot::testing
