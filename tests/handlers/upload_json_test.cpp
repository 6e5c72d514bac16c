// The JSON save endpoint run alone against the fake exchange, in a scratch working directory.
#include "handlers/upload_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/handler_run.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"

namespace depot {
namespace {

namespace fs = std::filesystem;
using testing::HandlerRun;
using testing::RunWithForm;

class UploadJsonTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch_.EnterAsWorkingDirectory(); }
  testing::ScratchFolder scratch_{"upload-json"};
  // The handler writes into "./docs/" but does not create it.
  const NamedHandler handler_ = UploadJson({.folder = "./docs/"});
};

TEST_F(UploadJsonTest, StoresTheCompactDocumentInTheConfiguredFolderAndSendsItBack) {
  EXPECT_EQ(handler_.name, "depot::UploadJson");
  // The test makes the folder itself, since the handler only opens the file inside it.
  fs::create_directory("docs");
  const HandlerRun run = RunWithForm(handler_, {{"data", "{ \"b\": [1, 2.50], \"a\": \"<x>\" }"}, {"name", "dir/doc"}});
  const std::string stored = R"({"a":"\u003cx\u003e","b":[1,2.5]})";
  EXPECT_EQ(run.reply.status, 200);
  EXPECT_EQ(run.reply.body, stored);
  // The reply is the stored document itself, sent as a download attachment named after the saved
  // file.
  EXPECT_EQ(run.reply.HeaderOr("Content-Type"), "application/octet-stream");
  EXPECT_EQ(run.reply.HeaderOr("Accept-Ranges"), "bytes");
  EXPECT_EQ(run.reply.HeaderOr("Content-Disposition"), "attachment;filename=doc.json");
  EXPECT_EQ(testing::ReadFile("docs/doc.json"), stored);
}

TEST_F(UploadJsonTest, FailuresAnswerTheEnvelope) {
  // A missing data field and an empty one both get the same empty-information failure.
  EXPECT_EQ(RunWithForm(handler_, {{"name", "doc"}}).reply.body, R"({"code":-1,"data":{},"msg":"信息为空!"})");
  EXPECT_EQ(RunWithForm(handler_, {{"data", ""}, {"name", "doc"}}).reply.body,
            R"({"code":-1,"data":{},"msg":"信息为空!"})");
  // The folder is the operator's to make; without it the open fails.
  EXPECT_EQ(RunWithForm(handler_, {{"data", "{}"}, {"name", "doc"}}).reply.body,
            R"({"code":-1,"data":{},"msg":"Fail to OpenFile :open ./docs/doc.json: no such file or directory \n"})");
  EXPECT_FALSE(fs::exists("docs"));
}

}  // namespace
}  // namespace depot
