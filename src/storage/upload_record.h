#pragma once
// One uploaded file of a multipart form, valid while its request lasts.

#include <cstdint>
#include <string>

#include "http/header_fields.h"
#include "storage/temp_file.h"

namespace depot {

struct UploadRecord {
  std::string FileName;     // derived from the part's Content-Disposition; never empty
  HeaderFields header;      // the header lines of the file's own part
  std::int64_t size = 0;    // content length in bytes

  // Where the content is held: in `memory`, or, when `file` is open, as the whole of that
  // temporary file, which goes with the record when the request's form state is dropped.
  std::string memory;
  TempFile file;

  bool InTempFile() const { return file.is_open(); }
};

}  // namespace depot
