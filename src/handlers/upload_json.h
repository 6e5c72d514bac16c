#pragma once

#include <string>

#include "server/request_context.h"

namespace depot {

struct UploadJsonConfig {
  std::string folder;  // where the documents go, made by the operator: "./download/files/json/"
};

// POST /upload_json: the posted document (field `data`) re-encoded in compact form, stored as
// `folder` + <name>.json and sent straight back as a download.
NamedHandler UploadJson(UploadJsonConfig config);

}  // namespace depot
