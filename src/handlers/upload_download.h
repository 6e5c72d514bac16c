#pragma once

#include "server/request_context.h"

namespace depot {

// POST /download: fetches `url` and stores its body as `path` (trimmed of leading and trailing
// dots and slashes) + "/" + `filename` below the working directory, answering with the link.
// A failed fetch is answered, then ends the handler abnormally for the recovery layer to record.
void UploadDownload(RequestContext& ctx);

}  // namespace depot
