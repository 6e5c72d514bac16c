#pragma once
// A read-only file tree: the files of one folder served with the static-file semantics of
// HTTP/1.1 (redirects for index pages and trailing slashes, conditional and range requests, no
// directory listings).

#include <string>

#include "server/request_context.h"

namespace depot {

struct DownloadTreeConfig {
  std::string root;  // the folder served, relative to the working directory or absolute: kDownloadRoot
};

// The handler of GET and HEAD <prefix>/*filepath: the route parameter `filepath` names the file
// below `root`; nothing above `root` is ever reached.
NamedHandler DownloadTree(DownloadTreeConfig config);

}  // namespace depot
