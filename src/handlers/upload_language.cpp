#include "handlers/upload_language.h"

#include "config/settings.h"
#include "base/console.h"
#include "storage/file_store.h"
#include "server/form_input.h"
#include "handlers/reply_envelope.h"
#include "storage/stamp_name.h"
#include "storage/storage_folders.h"
#include "storage/upload_ext.h"

namespace depot {

void UploadLanguage(RequestContext& ctx) {
  auto record = ctx.UploadedFile("file");
  if (!record) {
    ReplyFailure(ctx, kMsgUploadFailed);
    return;
  }
  const UploadRecord& upload = **record;
  if (UploadExt(upload.FileName) != ".json") {
    ReplyFailure(ctx, kMsgOnlyJson);
    return;
  }
  const std::string month = MonthFolder();
  const std::string folder = "./download/files/json/la/" + month + "/";
  const std::string link_folder = "/files/json/la/" + month + "/";

  PrintToStdout(CreateDirMore(folder) ? "true\n" : "false\n");

  const std::string path = folder + upload.FileName;
  if (!SaveUpload(upload, path)) {
    ReplyFailure(ctx, kMsgUploadFailed);
    return;
  }
  ctx.ReplyJson(200, ReplyEnvelope(0, kMsgUploadSucceeded,
                                   {{"path", path}, {"path_url", AppConfig().ApiUrl + link_folder + upload.FileName}}));
}

}  // namespace depot
