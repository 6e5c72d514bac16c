#pragma once
// One uploaded file of a multipart form, valid while its request lasts.

#include <cstdint>
#include <string>

#include "http/header_fields.h"

namespace depot {

struct UploadRecord {
  std::string FileName;     // derived from the part's Content-Disposition; never empty
  HeaderFields header;      // the header lines of the file's own part
  std::int64_t size = 0;    // content length in bytes

  // Where the content is held: in `memory`, or, when `temp_path` is set, as the whole of that
  // temporary file, which the request's form state owns and removes when the request ends.
  std::string memory;
  std::string temp_path;

  bool InTempFile() const { return !temp_path.empty(); }
};

}  // namespace depot
