#pragma once
// Temporary files as depot makes them: anonymous (O_TMPFILE) wherever the file system allows, so
// that nobody sees them and nothing is left when the process dies; elsewhere under a name of one
// recognisable pattern that carries the writer's identity, so that the download tree can hide
// such names and a later start can remove the ones whose writer is gone.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace depot {

// Whether the name (one path element) is of the temporary pattern:
// ".<hint>.depot-<pid>-<start>-<six letters or digits>", or the ".<hint>.depot-<six>" of earlier
// versions.
bool IsTempFileName(std::string_view name);

// A fresh name of the pattern for this process, "<hint>" cut short where the whole would pass
// the 255 bytes a name may hold.
std::string TempFileName(std::string_view hint);

// A new, empty temporary file in the folder `dir_fd`. `name` is empty when it is anonymous.
struct NewTempFile {
  UniqueFd fd;
  std::string name;
};
// Anonymous unless `allow_anonymous` is false or the file system refuses it. A new file's bits
// are `mode` less the umask. Failures carry the errno of the open.
Result<NewTempFile> CreateTempFileIn(int dir_fd, std::string_view hint, mode_t mode, bool allow_anonymous);

// Gives the open file `fd` the name `name` in `dir_fd`; `fd_path` names it already (empty for an
// anonymous file). Like link(2) it never replaces: a taken name fails with EEXIST. Gives 0 or
// the errno.
int LinkOpenFile(int fd, const std::string& fd_path, int dir_fd, const char* name);

// $TMPDIR, or /tmp when it is unset or empty.
std::string TempDirectory();

// One request's temporary file in a folder such as $TMPDIR: closed, and unlinked when it has a
// name, when its owner goes. A named one is locked while it is open, which tells a cleaner that
// its writer lives.
class TempFile {
 public:
  TempFile() = default;
  static Result<TempFile> Create(const std::string& folder, std::string_view hint, bool allow_anonymous = true);
  // Takes over an open file `fd` held under `path` (empty: anonymous), removing the name at the end.
  TempFile(UniqueFd fd, std::string path);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
  // The name in the file system; empty for an anonymous file.
  const std::string& path() const { return path_; }
  // How failure messages name the file: its path, or its folder for an anonymous one.
  const std::string& label() const { return label_; }

 private:
  void Remove();
  UniqueFd fd_;
  std::string path_;
  std::string label_;
};

// Removes from `folder` the files of the temporary pattern whose writer is gone: its process
// has ended (or its number belongs to another process now) and nothing holds the file's lock.
// Gives how many were removed. Meant for the start, before this process makes any.
int RemoveStaleTempFiles(const std::string& folder);

}  // namespace depot
