// The two image endpoints run alone against the fake exchange, in a scratch working directory.
#include "handlers/upload_img.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "handlers/reply_envelope.h"
#include "storage/stamp_name.h"
#include "storage/upload_ext.h"
#include "support/handler_run.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"

namespace depot {
namespace {

namespace fs = std::filesystem;
using testing::FormPart;
using testing::HandlerRun;
using testing::RunWithForm;

// These are the two failure replies shared by both image handlers.
const std::string kFailed = R"({"code":-1,"data":{},"msg":"上传失败!"})";
const std::string kOnlyImages = R"({"code":-1,"data":{},"msg":"上传失败!只允许png,jpg,gif,jpeg,webp,svg文件"})";

class UploadImgTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch_.EnterAsWorkingDirectory(); }
  testing::ScratchFolder scratch_{"upload-img"};
  const std::string month_ = MonthFolder();
};

TEST_F(UploadImgTest, StoresInTheConfiguredFolderAndLinksWithTheConfiguredPrefix) {
  // The folder "./store/pictures/" is copied into "path", and link_prefix starts "path_url".
  const NamedHandler handler = UploadImg({.folder = "./store/pictures/", .link_prefix = "https://cdn.example/p/"});
  EXPECT_EQ(handler.name, "depot::UploadImg");
  // "Photo.PNG" keeps only its lowered extension: the stored name is a 14-digit stamp plus ".png".
  const HandlerRun run = RunWithForm(handler, {{"file", "png-bytes", "Photo.PNG", "image/png"}});
  EXPECT_EQ(run.reply.status, 200);
  EXPECT_EQ(run.reply.HeaderOr("Content-Type"), "application/json; charset=utf-8");
  std::smatch name;
  ASSERT_TRUE(std::regex_match(
      run.reply.body, name,
      std::regex(R"re(\{"code":0,"data":\{"path":"\./store/pictures/)re" + month_ +
                 R"re(/(\d{14}\.png)","path_url":"https://cdn\.example/p/)re" + month_ +
                 R"re(/(\d{14}\.png)"\},"msg":"上传成功!"\})re")))
      << run.reply.body;
  EXPECT_EQ(name[1], name[2]);
  // The bytes land under store/pictures/<month>/. Starting from an empty scratch folder, that is
  // three new levels (store, pictures, month), hence the three mkdir lines below.
  EXPECT_EQ(testing::ReadFile(fs::path("store/pictures") / month_ / std::string(name[1])), "png-bytes");
  // Each new level of the walk, then the walk's result.
  EXPECT_EQ(run.out, "mkdir success!\nmkdir success!\nmkdir success!\ntrue\n");
}

TEST_F(UploadImgTest, FailuresAnswerTheEnvelopeAndStoreNothing) {
  const NamedHandler img = UploadImg({.folder = "./store/", .link_prefix = "/"});
  const NamedHandler appoint = UploadImgAppointDir({.api_url = "http://api"});
  struct Case {
    const NamedHandler* handler;
    std::vector<FormPart> parts;
    const std::string& reply;
  };
  // The "img" cases cover no parts, the wrong field name, a text field, a non-image extension, and
  // "png" with no dot, which counts as no image extension. The "appoint" cases need config_path
  // present, non-empty, relative and not climbing out via "..", and res_path present. "a.gifx"
  // with valid paths still gets the images-only message.
  const Case cases[] = {
      {&img, {}, kFailed},
      {&img, {{"other", "x", "a.png"}}, kFailed},
      {&img, {{"file", "x"}}, kFailed},  // a text field is no file
      {&img, {{"file", "x", "a.bmp"}}, kOnlyImages},
      {&img, {{"file", "x", "png"}}, kOnlyImages},
      {&appoint, {{"file", "x", "a.png"}, {"res_path", "/r/"}}, kFailed},
      {&appoint, {{"file", "x", "a.png"}, {"config_path", ""}, {"res_path", "/r/"}}, kFailed},
      {&appoint, {{"file", "x", "a.png"}, {"config_path", "up/"}}, kFailed},
      {&appoint, {{"file", "x", "a.png"}, {"config_path", "/tmp/up/"}, {"res_path", "/r/"}}, kFailed},
      {&appoint, {{"file", "x", "a.png"}, {"config_path", "a/../../up/"}, {"res_path", "/r/"}}, kFailed},
      {&appoint, {{"file", "x", "a.gifx"}, {"config_path", "up/"}, {"res_path", "/r/"}}, kOnlyImages},
  };
  for (const Case& c : cases) {
    const HandlerRun run = RunWithForm(*c.handler, c.parts);
    EXPECT_EQ(run.reply.body, c.reply) << c.handler->name << " " << testing::MultipartBody(c.parts);
    // No case gets as far as making a folder, so no mkdir line is printed.
    EXPECT_EQ(run.out.find("mkdir"), std::string::npos) << run.out;
  }
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

// config_path and res_path are joined exactly as sent. "static/banner" has no trailing slash, so
// it fuses with the month folder name, and "/b/" follows api_url directly.
TEST_F(UploadImgTest, AppointedFolderAndLinkJoinTheFieldsAsSent) {
  const NamedHandler handler = UploadImgAppointDir({.api_url = "http://api.example"});
  EXPECT_EQ(handler.name, "depot::UploadImgAppointDir");
  const HandlerRun run =
      RunWithForm(handler, {{"config_path", "static/banner"}, {"res_path", "/b/"}, {"file", "svg", "a.svg"}});
  std::smatch name;
  ASSERT_TRUE(std::regex_match(run.reply.body, name,
                               std::regex(R"re(\{"code":0,"data":\{"path":"static/banner)re" + month_ +
                                          R"re(/(\d{14}\.svg)","path_url":"http://api\.example/b/)re" + month_ +
                                          R"re(/\d{14}\.svg"\},"msg":"上传成功!"\})re")))
      << run.reply.body;
  // The stored file sits in the fused folder "static/banner" + month, not in a month subfolder of
  // static/banner.
  EXPECT_EQ(testing::ReadFile(fs::path("static/banner" + month_) / std::string(name[1])), "svg");
}

// The failure message names the accepted types; it must keep naming exactly those.
TEST(ImageMessageTest, NamesExactlyTheAcceptedExtensionsInOrder) {
  // Each entry of ImageExtensions has its leading dot dropped, and the entries are joined with
  // commas. For example, ".png" and ".jpg" become "png,jpg".
  std::string listed;
  for (std::string_view ext : ImageExtensions) listed += (listed.empty() ? "" : ",") + std::string(ext.substr(1));
  EXPECT_EQ(kMsgOnlyImages, "上传失败!只允许" + listed + "文件");
}

}  // namespace
}  // namespace depot
