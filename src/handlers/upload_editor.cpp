/*
 * Handles the rich-text editor's image upload. It takes and checks the image in field upfile,
 * stores it under a stamped name in this month's folder, and answers in the editor's own reply
 * shape rather than the shared envelope.
 */
#include "handlers/upload_editor.h"

#include "handlers/image_upload.h"
#include "handlers/reply_envelope.h"
#include "storage/storage_folders.h"

namespace depot {
namespace {

void StoreEditorImage(RequestContext& ctx, const UploadEditorConfig& config) {
  auto image = TakeImageUpload(ctx, "upfile");
  if (!image) return;
  const std::string folder = config.folder + image->month + "/";
  const std::string link_folder = config.link_prefix + image->month + "/";

  // One level only and quietly: a missing parent is made by the save itself.
  if (!IsDirExist(folder)) static_cast<void>(MakeOneDir(folder));

  // On a name clash a different stamped name may be used, so the reply is built from *stored, not
  // from image->name.
  auto stored = SaveUnderStampName(*image->record, folder, std::move(image->name), image->ext);
  if (!stored) {
    ReplyFailure(ctx, kMsgUploadFailed);
    return;
  }
  JsonValue::Object reply;
  reply.emplace("state", JsonValue("SUCCESS"));
  reply.emplace("type", JsonValue(image->ext));
  reply.emplace("url", JsonValue(link_folder + *stored));
  // title carries the local storage path, while url carries the link built from link_prefix.
  reply.emplace("title", JsonValue(folder + *stored));
  ctx.ReplyJson(200, JsonValue(std::move(reply)));
}

}  // namespace

NamedHandler UploadEditor(UploadEditorConfig config) {
  return {"depot::UploadEditor",
          [config = std::move(config)](RequestContext& ctx) { StoreEditorImage(ctx, config); }};
}

}  // namespace depot
