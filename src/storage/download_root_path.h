#pragma once
// Where a client-named path may be written: inside ./download only, so that nothing a client
// sends can replace depot's own files (conf/app.ini) or anything else beside the stored tree.

#include <optional>
#include <string>
#include <string_view>

namespace depot {

// `path`, relative to the working directory with "/" between names, with "." and ".." resolved
// by name and empty names dropped ("./download/a/../b/" gives "download/b/", a final "/" kept),
// when it names ./download or something below it; nullopt otherwise. Leading slashes count as
// nothing, and a ".." above the working directory never comes back inside.
std::optional<std::string> PathInsideDownloadRoot(std::string_view path);

// Whether every folder on the way to the file `path` (below `root`) that exists on disk lies
// inside `root` with symbolic links followed: a link inside the tree that points out of it
// would carry the file out too. `root` itself may be a link.
bool FolderStaysInsideOnDisk(const std::string& root, std::string_view path);

}  // namespace depot
