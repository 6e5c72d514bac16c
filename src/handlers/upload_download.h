#pragma once

#include "fetch/remote_fetch.h"
#include "server/request_context.h"

namespace depot {

// POST /download: fetches `url` through `fetcher` and stores its body as `path` + "/" +
// `filename`, which must resolve inside ./download (an empty `path` stores in ./download),
// answering with the link. A failed fetch is answered, then ends the handler abnormally for the
// recovery layer to record.
void UploadDownload(RequestContext& ctx, RemoteFetcher& fetcher);

}  // namespace depot
