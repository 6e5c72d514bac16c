// The editor's image endpoint run alone against the fake exchange, in a scratch working directory.
#include "handlers/upload_editor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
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

// The scratch folder is entered in SetUp, so "./editor/" resolves inside it.
class UploadEditorTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch_.EnterAsWorkingDirectory(); }
  testing::ScratchFolder scratch_{"upload-editor"};
  // The configured folder appears verbatim as the start of "title", and link_prefix as the start
  // of "url".
  const NamedHandler handler_ = UploadEditor({.folder = "./editor/", .link_prefix = "http://api/dl/editor/"});
  const std::string month_ = MonthFolder();
};

TEST_F(UploadEditorTest, AnswersInTheEditorsFormFromTheConfiguredFolderAndPrefix) {
  EXPECT_EQ(handler_.name, "depot::UploadEditor");
  // The upload field must be named "upfile". The extension is lowered: "shot.WEBP" becomes type
  // ".webp" and a 14-digit stamped name ending in ".webp".
  const HandlerRun run = RunWithForm(handler_, {{"upfile", "webp-bytes", "shot.WEBP"}});
  std::smatch parts;
  // Both capture groups hold the stamped file name, one from the title and one from the url.
  ASSERT_TRUE(std::regex_match(run.reply.body, parts,
                               std::regex(R"re(\{"state":"SUCCESS","title":"\./editor/)re" + month_ +
                                          R"re(/(\d{14}\.webp)","type":"\.webp","url":"http://api/dl/editor/)re" +
                                          month_ + R"re(/(\d{14}\.webp)"\})re")))
      << run.reply.body;
  // Title and url must name the same stored file.
  EXPECT_EQ(parts[1], parts[2]);
  EXPECT_EQ(testing::ReadFile(fs::path("editor") / month_ / std::string(parts[1])), "webp-bytes");
  EXPECT_EQ(run.out, "");  // the editor makes its folder quietly
}

TEST_F(UploadEditorTest, FailuresAnswerTheEnvelope) {
  // A GET with no form, a file under the field "file" instead of "upfile", and a non-image
  // extension all fail. None of them creates the editor folder.
  EXPECT_EQ(RunWithForm(handler_, {}, "GET").reply.body, R"({"code":-1,"data":{},"msg":"上传失败!"})");
  EXPECT_EQ(RunWithForm(handler_, {{"file", "x", "a.png"}}).reply.body, R"({"code":-1,"data":{},"msg":"上传失败!"})");
  EXPECT_EQ(RunWithForm(handler_, {{"upfile", "x", "a.txt"}}).reply.body,
            R"({"code":-1,"data":{},"msg":"上传失败!只允许png,jpg,gif,jpeg,webp,svg文件"})");
  EXPECT_FALSE(fs::exists("editor"));
}

}  // namespace
}  // namespace depot
