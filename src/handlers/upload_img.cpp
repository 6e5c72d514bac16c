/*
 * Both image endpoints share StoreImage. UploadImg takes its folder and link prefix from config.
 * UploadImgAppointDir takes them from the posted config_path and res_path after checking them.
 * Either way the image lands in a month subfolder and the answer holds its path and link.
 */
#include "handlers/upload_img.h"

#include "base/console.h"
#include "handlers/image_upload.h"
#include "handlers/reply_envelope.h"
#include "storage/storage_folders.h"

namespace depot {
namespace {

// The steps both image endpoints share once their folders are known: check the image, name it,
// make the folder, store it, answer with its path and link.
void StoreImage(RequestContext& ctx, const std::string& folder_prefix, const std::string& link_prefix) {
  auto image = TakeImageUpload(ctx, "file");
  if (!image) return;
  const std::string folder = folder_prefix + image->month + "/";
  const std::string link_folder = link_prefix + image->month + "/";

  // The result of making the folder is only printed. A folder that could not be made shows up as a
  // failed save below.
  PrintToStdout(CreateDirMore(folder) ? "true\n" : "false\n");

  auto stored = SaveUnderStampName(*image->record, folder, std::move(image->name), image->ext);
  if (!stored) {
    ReplyFailure(ctx, kMsgUploadFailed);
    return;
  }
  // Example: folder_prefix P, month M and stored name N give path "P" + "M/" + "N" and path_url
  // link_prefix + "M/" + "N".
  ctx.ReplyJson(200, ReplyEnvelope(0, kMsgUploadSucceeded,
                                   {{"path", folder + *stored}, {"path_url", link_folder + *stored}}));
}

}  // namespace

NamedHandler UploadImg(UploadImgConfig config) {
  return {"depot::UploadImg",
          [config = std::move(config)](RequestContext& ctx) { StoreImage(ctx, config.folder, config.link_prefix); }};
}

NamedHandler UploadImgAppointDir(UploadImgAppointDirConfig config) {
  return {"depot::UploadImgAppointDir", [config = std::move(config)](RequestContext& ctx) {
            const auto [config_path, has_config_path] = ctx.PostValue("config_path");
            const auto [res_path, has_res_path] = ctx.PostValue("res_path");
            // Both fields must be non-empty and config_path must stay inside the working
            // directory. res_path only shapes the link.
            if (config_path.empty() || res_path.empty() || !StaysInWorkingDirectory(config_path)) {
              ReplyFailure(ctx, kMsgUploadFailed);
              return;
            }
            StoreImage(ctx, config_path, config.api_url + res_path);
          }};
}

}  // namespace depot
