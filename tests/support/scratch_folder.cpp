/*
 * Makes a unique temporary folder with mkdtemp and removes it with everything in it on
 * destruction, first restoring the old working directory when EnterAsWorkingDirectory switched
 * into the folder.
 */
#include "support/scratch_folder.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace depot::testing {
namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in place,
  // which is why pattern itself becomes the path.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/depot-" + tag + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The old directory comes back before removal, so the process is not left inside a deleted
  // folder.
  if (!previous_working_directory_.empty()) fs::current_path(previous_working_directory_, ignored);
  // A test may have taken permissions away to provoke a failure; give them back to remove it all.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  // Owner rwx goes back on every directory so remove_all can list and delete its contents;
  // symlinks are skipped so no change reaches outside the folder.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

void ScratchFolder::EnterAsWorkingDirectory() {
  // Only the first call records the old directory, so calling twice still restores the original
  // one.
  if (previous_working_directory_.empty()) previous_working_directory_ = fs::current_path();
  fs::current_path(path_);
}

}  // namespace depot::testing
