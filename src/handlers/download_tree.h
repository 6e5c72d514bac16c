#pragma once
// A read-only file tree: the files of one folder served with the static-file
// semantics of HTTP/1.1 (redirects for index pages and trailing slashes, conditional and range
// requests, no directory listings).

#include <string_view>

#include "server/request_context.h"

namespace depot {

// The handler of GET and HEAD <prefix>/*filepath over `folder` (relative to the working
// directory): main.cpp mounts ./download at /download and ./download/files at /files.
void ServeDownloadTree(RequestContext& ctx, std::string_view folder);

}  // namespace depot
