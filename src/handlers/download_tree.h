#pragma once
// The read-only file tree under /download/: files of ./download served with the static-file
// semantics of HTTP/1.1 (redirects for index pages and trailing slashes, conditional and range
// requests, no directory listings).

#include "server/request_context.h"

namespace depot {

// The handler of GET and HEAD /download/*filepath, over the folder ./download of the working
// directory.
void ServeDownloadTree(RequestContext& ctx);

}  // namespace depot
