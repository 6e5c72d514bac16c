#pragma once
// The steps the image endpoints share: take the image and check its extension, then save it
// under a generated name without ever replacing another file.

#include <optional>
#include <string>
#include <string_view>

#include "server/request_context.h"
#include "base/result.h"
#include "storage/upload_record.h"

namespace depot {

struct ImageUpload {
  const UploadRecord* record;
  std::string ext;    // the lower-cased extension, one of ImageExtensions
  std::string name;   // its StampName
  std::string month;  // the MonthFolder, read after the name
};

// The image sent under `field`, named and dated; or nothing, after answering the failure. Nothing
// is read from the clock before the checks pass.
std::optional<ImageUpload> TakeImageUpload(RequestContext& ctx, std::string_view field);

// Saves the upload as folder + name; when that name is taken, draws a fresh StampName of the same
// extension and tries again. Gives the name the file was stored under.
Result<std::string> SaveUnderStampName(const UploadRecord& record, const std::string& folder,
                                       std::string name, std::string_view ext);

}  // namespace depot
