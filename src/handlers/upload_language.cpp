/*
 * Handles language-file uploads. It accepts only a .json file from the field file and stores it
 * under its uploaded name in this month's folder. It answers with the shared envelope holding the
 * path and the link.
 */
#include "handlers/upload_language.h"

#include "base/console.h"
#include "handlers/reply_envelope.h"
#include "storage/file_store.h"
#include "storage/stamp_name.h"
#include "storage/storage_folders.h"
#include "storage/upload_ext.h"

namespace depot {
namespace {

void StoreLanguageFile(RequestContext& ctx, const UploadLanguageConfig& config) {
  auto record = ctx.UploadedFile("file");
  if (!record) {
    ReplyFailure(ctx, kMsgUploadFailed);
    return;
  }
  const UploadRecord& upload = **record;
  // The extension decides alone: "en.json" passes, while "en.txt" is answered with kMsgOnlyJson.
  if (UploadExt(upload.FileName) != ".json") {
    ReplyFailure(ctx, kMsgOnlyJson);
    return;
  }
  const std::string month = MonthFolder();
  const std::string folder = config.folder + month + "/";
  const std::string link_folder = config.link_prefix + month + "/";

  PrintToStdout(CreateDirMore(folder) ? "true\n" : "false\n");

  const std::string path = folder + upload.FileName;
  // There is no retry under a fresh name here: the client's file name is the stored name, and a
  // failed save just answers kMsgUploadFailed.
  if (!SaveUpload(upload, path)) {
    ReplyFailure(ctx, kMsgUploadFailed);
    return;
  }
  ctx.ReplyJson(200, ReplyEnvelope(0, kMsgUploadSucceeded,
                                   {{"path", path}, {"path_url", link_folder + upload.FileName}}));
}

}  // namespace

NamedHandler UploadLanguage(UploadLanguageConfig config) {
  return {"depot::UploadLanguage",
          [config = std::move(config)](RequestContext& ctx) { StoreLanguageFile(ctx, config); }};
}

}  // namespace depot
