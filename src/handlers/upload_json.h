#pragma once

#include "server/request_context.h"

namespace depot {

// POST /upload_json: the posted document (field `data`) re-encoded in compact form, stored as
// ./download/files/json/<name>.json and sent straight back as a download.
void UploadJson(RequestContext& ctx);

}  // namespace depot
