#include "storage/storage_folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/console.h"
#include "base/system_error_text.h"

namespace depot {
namespace {

bool HoldsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// mkdir(2) with EINTR retried; gives 0 or the errno value.
int MakeDirectory(const std::string& path, mode_t mode) {
  while (::mkdir(path.c_str(), mode) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

bool IsDirExist(const std::string& path) {
  // The system would read a NUL as the end of the path and answer for a different one.
  if (HoldsNul(path)) return false;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode);
}

Result<void> MakeOneDir(const std::string& path) {
  if (HoldsNul(path)) return PathFailure("mkdir", path, EINVAL);
  if (int error = MakeDirectory(path, 0777); error != 0) return PathFailure("mkdir", path, error);
  return {};
}

bool CreateDir(const std::string& path) {
  if (IsDirExist(path)) return true;
  Result<void> made = MakeOneDir(path);
  if (!made) {
    PrintToStdout("mkdir falied[" + made.error().message + "]\n");
    return false;
  }
  PrintToStdout("mkdir success!\n");
  return true;
}

std::vector<std::string> CreateDirMorePrefixes(std::string_view path) {
  std::size_t first = path.find_first_not_of('.');
  if (first == std::string_view::npos) {
    path = {};
  } else {
    path = path.substr(first, path.find_last_not_of('.') - first + 1);
  }

  std::vector<std::string> prefixes;
  std::string prefix = ".";
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    prefix.append("/").append(segment);
    prefixes.push_back(prefix);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return prefixes;
}

bool CreateDirMore(const std::string& path) {
  const std::vector<std::string> prefixes = CreateDirMorePrefixes(path);
  // The usual case, every level there already: the whole path resolves only through folders, so
  // each level would be found and nothing printed. One test then stands for all of them.
  if (IsDirExist(prefixes.back())) return true;
  bool last = false;
  for (const std::string& prefix : prefixes) last = CreateDir(prefix);
  return last;
}

Result<void> MakeDirAll(const std::string& path, mode_t mode) {
  if (HoldsNul(path)) return PathFailure("mkdir", path, EINVAL);
  if (path.empty()) return {};  // the working directory
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return PathFailure("mkdir", path, ENOTDIR);
  }

  // Every level that ends before a "/" (doubled slashes give no extra level), then the whole path.
  for (std::size_t end = 1; end <= path.size(); ++end) {
    bool level_end = end == path.size() ? path[end - 1] != '/' : path[end] == '/' && path[end - 1] != '/';
    if (!level_end) continue;
    std::string level = path.substr(0, end);
    if (::stat(level.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      return PathFailure("mkdir", level, ENOTDIR);
    }
    if (int error = MakeDirectory(level, mode); error != 0) {
      // Another request may have made the same level a moment ago.
      if (error == EEXIST && IsDirExist(level)) continue;
      return PathFailure("mkdir", level, error);
    }
  }
  return {};
}

bool StaysInWorkingDirectory(std::string_view path) {
  if (path.starts_with('/')) return false;
  while (true) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace depot
