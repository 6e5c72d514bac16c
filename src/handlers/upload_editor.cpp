#include "handlers/upload_editor.h"

#include "handlers/stamped_upload.h"
#include "service/settings.h"
#include "support/form_input.h"
#include "support/reply_envelope.h"
#include "support/stamp_name.h"
#include "support/storage_folders.h"
#include "support/upload_ext.h"

namespace depot {

void UploadEditor(RequestContext& ctx) {
  auto record = ctx.UploadedFile("upfile");
  if (!record) {
    ReplyFailure(ctx, kMsgUploadFailed);
    return;
  }
  const std::string ext = UploadExt((*record)->FileName);
  if (!IsImageExtension(ext)) {
    ReplyFailure(ctx, kMsgOnlyImages);
    return;
  }
  std::string name = StampName(ext);
  const std::string month = MonthFolder();
  const std::string folder = "./download/files/editor/" + month + "/";
  const std::string link_folder = "/download/files/editor/" + month + "/";

  // One level only and quietly: a missing parent is made by the save itself.
  if (!IsDirExist(folder)) static_cast<void>(MakeOneDir(folder));

  auto stored = SaveUnderStampName(**record, folder, std::move(name), ext);
  if (!stored) {
    ReplyFailure(ctx, kMsgUploadFailed);
    return;
  }
  JsonValue::Object reply;
  reply.emplace("state", JsonValue("SUCCESS"));
  reply.emplace("type", JsonValue(ext));
  reply.emplace("url", JsonValue(AppConfig().ApiUrl + link_folder + *stored));
  reply.emplace("title", JsonValue(folder + *stored));
  ctx.ReplyJson(200, JsonValue(std::move(reply)));
}

}  // namespace depot
