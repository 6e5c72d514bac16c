#pragma once

#include <string>

#include "fetch/remote_fetch.h"
#include "server/request_context.h"

namespace depot {

struct UploadDownloadConfig {
  std::string api_url;     // ApiUrl, the start of the link
  RemoteFetcher* fetcher;  // the process's outbound client; outlives the handler
};

// POST /download: fetches `url` through the fetcher and stores its body as `path` + "/" +
// `filename`, which must resolve inside ./download (an empty `path` stores in ./download),
// answering with the link. A failed fetch is answered, then ends the handler abnormally for the
// recovery layer to record.
NamedHandler UploadDownload(UploadDownloadConfig config);

}  // namespace depot
