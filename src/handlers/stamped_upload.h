#pragma once
// Saving an upload under a generated name without ever replacing another file.

#include <string>
#include <string_view>

#include "support/result.h"
#include "support/upload_record.h"

namespace depot {

// Saves the upload as folder + name; when that name is taken, draws a fresh StampName of the same
// extension and tries again. Gives the name the file was stored under.
Result<std::string> SaveUnderStampName(const UploadRecord& record, const std::string& folder,
                                       std::string name, std::string_view ext);

}  // namespace depot
