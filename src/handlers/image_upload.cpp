#include "handlers/image_upload.h"

#include <cerrno>

#include "storage/file_store.h"
#include "server/form_input.h"
#include "handlers/reply_envelope.h"
#include "storage/stamp_name.h"
#include "storage/upload_ext.h"

namespace depot {

std::optional<ImageUpload> TakeImageUpload(RequestContext& ctx, std::string_view field) {
  auto record = ctx.UploadedFile(field);
  if (!record) {
    ReplyFailure(ctx, kMsgUploadFailed);
    return std::nullopt;
  }
  std::string ext = UploadExt((*record)->FileName);
  if (!IsImageExtension(ext)) {
    ReplyFailure(ctx, kMsgOnlyImages);
    return std::nullopt;
  }
  std::string name = StampName(ext);
  return ImageUpload{*record, std::move(ext), std::move(name), MonthFolder()};
}

Result<std::string> SaveUnderStampName(const UploadRecord& record, const std::string& folder,
                                       std::string name, std::string_view ext) {
  // A name is taken only when two uploads share the second and the random number; a handful of
  // draws always finds a free one, the bound only guards against a folder that refuses them all.
  constexpr int kAttempts = 64;
  return SaveUploadUnderFreeName(record, folder, std::move(name), [ext] { return StampName(ext); }, kAttempts);
}

}  // namespace depot
