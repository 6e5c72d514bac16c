/*
 * Limits client-named paths to the ./download tree in two steps. PathInsideDownloadRoot resolves
 * the path by name alone and rejects it unless it starts at "download". FolderStaysInsideOnDisk
 * then follows symbolic links on the disk to check that each folder that exists on the way still
 * lies under the real root.
 */
#include "storage/download_root_path.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace depot {
namespace {

// The real path, links resolved; empty when it does not exist.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  // Any failure of realpath, not only a missing path, gives an empty string.
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace

std::optional<std::string> PathInsideDownloadRoot(std::string_view path) {
  const bool ends_in_slash = path.ends_with('/');
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // A ".." above the start is rejected outright rather than clamped, so "../download/x" gives
      // nullopt.
      if (names.empty()) return std::nullopt;
      names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  // The first name must equal "download" exactly: "downloads/x" is rejected.
  if (names.empty() || names.front() != "download") return std::nullopt;
  std::string resolved;
  for (std::string_view name : names) resolved.append(resolved.empty() ? "" : "/").append(name);
  if (ends_in_slash) resolved.push_back('/');
  return resolved;
}

bool FolderStaysInsideOnDisk(const std::string& root, std::string_view path) {
  const std::string real_root = RealPath(root);
  if (real_root.empty()) return true;  // nothing exists yet; what gets made is made as folders
  // With root "download" and path "download/a/b/f", rest is "/a/b/f". The loop checks "download/a"
  // and then "download/a/b". The file name after the last "/" is never checked.
  std::string_view rest = path.substr(std::min(path.size(), root.size()));
  std::string level = root;
  for (std::size_t slash = rest.find('/', 1); slash != std::string_view::npos; slash = rest.find('/', slash + 1)) {
    level = root + std::string(rest.substr(0, slash));
    const std::string real = RealPath(level);
    if (real.empty()) {
      struct stat info {};
      // A link that leads nowhere yet could lead anywhere later.
      return ::lstat(level.c_str(), &info) != 0;
    }
    // Comparing against real_root + "/" stops a sibling such as "/srv/download2" from passing as
    // inside "/srv/download".
    if (real != real_root && !real.starts_with(real_root + "/")) return false;
  }
  return true;
}

}  // namespace depot
