#include "handlers/stamped_upload.h"

#include <cerrno>

#include "support/file_store.h"
#include "support/stamp_name.h"

namespace depot {

Result<std::string> SaveUnderStampName(const UploadRecord& record, const std::string& folder,
                                       std::string name, std::string_view ext) {
  // A name is taken only when two uploads share the second and the random number; a handful of
  // draws always finds a free one, the bound only guards against a folder that refuses them all.
  constexpr int kAttempts = 64;
  for (int attempt = 0;; ++attempt) {
    auto saved = SaveUpload(record, folder + name, StoreMode::kNoReplace);
    if (saved) return name;
    if (saved.error().code != std::errc::file_exists || attempt + 1 == kAttempts) return saved.error();
    name = StampName(ext);
  }
}

}  // namespace depot
