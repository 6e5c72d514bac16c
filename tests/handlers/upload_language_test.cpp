// The language-file endpoint run alone against the fake exchange, in a scratch working directory.
#include "handlers/upload_language.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/stamp_name.h"
#include "support/handler_run.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"

namespace depot {
namespace {

namespace fs = std::filesystem;
using testing::HandlerRun;
using testing::RunWithForm;

class UploadLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch_.EnterAsWorkingDirectory(); }
  testing::ScratchFolder scratch_{"upload-language"};
  // Files go to "./lang/<month>/", and links use link_prefix + "<month>/".
  const NamedHandler handler_ = UploadLanguage({.folder = "./lang/", .link_prefix = "http://api/l/"});
  const std::string month_ = MonthFolder();
};

TEST_F(UploadLanguageTest, KeepsTheNameInTheConfiguredFolderAndReplacesAnEarlierFile) {
  EXPECT_EQ(handler_.name, "depot::UploadLanguage");
  // The uploaded name is kept with its case, so "zh.JSON" is stored as is. The json check ignores
  // case.
  const HandlerRun first = RunWithForm(handler_, {{"file", "{\"a\":1}", "zh.JSON"}});
  EXPECT_EQ(first.reply.body, R"({"code":0,"data":{"path":"./lang/)" + month_ + R"(/zh.JSON","path_url":"http://api/l/)" +
                                  month_ + R"(/zh.JSON"},"msg":"上传成功!"})");
  // In a fresh scratch folder, both lang and the month level are new, giving two mkdir lines
  // before "true".
  EXPECT_EQ(first.out, "mkdir success!\nmkdir success!\ntrue\n");

  // The same name again replaces the earlier file. Both folders already exist, so the walk prints
  // only its result.
  const HandlerRun second = RunWithForm(handler_, {{"file", "second", "zh.JSON"}});
  EXPECT_EQ(second.reply.body, first.reply.body);
  EXPECT_EQ(second.out, "true\n");
  EXPECT_EQ(testing::ReadFile(fs::path("lang") / month_ / "zh.JSON"), "second");
}

TEST_F(UploadLanguageTest, OnlyJsonFilesAreTaken) {
  const std::string only_json = R"({"code":-1,"data":{},"msg":"上传失败!只允许json文件"})";
  // Only the last extension counts, and it must be exactly json. "a.json.bak", no extension, an
  // empty extension after the dot, "jsonx" and "js" are all refused.
  for (const char* name : {"a.json.bak", "lang", "lang.", "x.jsonx", "a.js"})
    EXPECT_EQ(RunWithForm(handler_, {{"file", "{}", name}}).reply.body, only_json) << name;
  // A json file sent under the field "upfile" gives the plain failure rather than the json-only
  // message.
  EXPECT_EQ(RunWithForm(handler_, {{"upfile", "{}", "zh.json"}}).reply.body,
            R"({"code":-1,"data":{},"msg":"上传失败!"})");
  EXPECT_FALSE(fs::exists("lang"));
}

TEST_F(UploadLanguageTest, ASaveThatFailsIsAFailureAfterTheFolderWalk) {
  fs::create_directories("lang");
  // A plain file placed where the month folder should be makes creating that level fail.
  testing::WriteFile(fs::path("lang") / month_, "a file where the month folder goes");
  const HandlerRun run = RunWithForm(handler_, {{"file", "{}", "zh.json"}});
  // lang already exists and prints nothing. The month level fails twice, without and then with the
  // trailing slash, so the walk ends with false and the save gets the plain failure reply.
  EXPECT_EQ(run.reply.body, R"({"code":-1,"data":{},"msg":"上传失败!"})");
  // The walk goes on after a failed level; its last level (with the trailing slash) gives the result.
  EXPECT_EQ(run.out, "mkdir falied[mkdir .//lang/" + month_ + ": file exists]\nmkdir falied[mkdir .//lang/" + month_ +
                         "/: file exists]\nfalse\n");
}

}  // namespace
}  // namespace depot
