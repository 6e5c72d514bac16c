#pragma once
// The one way depot stores a file: the content is written to a temporary file (anonymous where the
// file system allows) and given its final name only when complete, so readers and concurrent
// writers see either the earlier file or one whole new body, never a part or a mix.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "storage/upload_record.h"

namespace depot {

enum class StoreMode {
  kReplace,    // an existing file of the name is replaced and its permission bits are kept
  kNoReplace,  // a taken name fails with EEXIST ("open <path>: file exists"); for generated names
};

// Ways the store can be made to take, as it does on file systems that lack a feature; tests
// force them here. The defaults are what the service uses.
struct StoreOptions {
  // false: the named temporary file beside the destination, as where O_TMPFILE is refused.
  bool anonymous_temp_files = true;
  // false: a named file goes in place without replacing through link() + unlink(), as where
  // renameat2(RENAME_NOREPLACE) fails with EINVAL (GlusterFS over FUSE).
  bool rename_noreplace = true;
};

// Where a stored file goes: its folder, held open so that every step acts on the same one, the
// final name in it, and the permission bits the file will have.
struct StoreDestination {
  std::string path;        // as the caller gave it, for messages
  std::string final_name;  // the last element of path
  UniqueFd dir;
  mode_t mode = 0;
  bool replaces = false;   // an earlier file of the name exists
};

// A file being written for `path`: anonymous where the file system allows, else under a name of
// the temporary pattern beside the destination. Commit puts it in place; destruction without
// Commit leaves nothing and leaves any earlier file of the name untouched.
//
// A symbolic link at `path` is replaced by the file; its target is never written through.
class PendingFile {
 public:
  // Starts an empty file for `path`. It gets the permission bits of the file it will replace, or
  // `new_file_mode` less the process's umask. Failures read as opening `path` would:
  // "open <path>: is a directory", "...: no such file or directory", "...: permission denied".
  static Result<PendingFile> Create(const std::string& path, mode_t new_file_mode, const StoreOptions& options = {});
  // The same for a destination whose folder is open already.
  static Result<PendingFile> CreateAt(StoreDestination to, mode_t new_file_mode, const StoreOptions& options = {});

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // The file, open for writing; -1 after Commit.
  int fd() const { return fd_.get(); }
  const std::string& path() const { return to_.path; }
  // Whether the file has no name yet (O_TMPFILE).
  bool anonymous() const { return temp_name_.empty(); }

  // Writes all of `bytes` at the current position. Fails with "write <path>: <reason>".
  Result<void> Write(std::string_view bytes);

  // Appends the bytes of `source_fd` from offset `from` to its end, in the kernel where the file
  // systems allow it; the source's own position does not move. Read failures name
  // `source_label`, write failures the destination.
  Result<void> CopyFrom(int source_fd, off_t from, const std::string& source_label);

  // Puts the file in place under its final name. Once only; fsync is not done.
  Result<void> Commit(StoreMode mode);
  // Puts the file in place without replacing anything: under its own name, or while that name is
  // taken, under the names `next_name` gives, `attempts` names in all. Gives the name it got.
  Result<std::string> CommitUnderFreeName(const std::function<std::string()>& next_name, int attempts);

 private:
  PendingFile() = default;
  void Discard();
  // Closes a named temporary file before it goes in place (a late write failure shows there).
  Result<void> CloseNamedTemp();
  // Puts a named temporary file in place; gives 0 or the errno.
  int PlaceNamedTemp(StoreMode mode);
  // Ends a commit that gave `error` (0: done).
  Result<void> Finish(int error);

  StoreDestination to_;
  UniqueFd fd_;
  std::string temp_name_;  // the named temporary file beside the destination; empty if anonymous
  StoreOptions options_;
  bool finished_ = true;   // committed, discarded or moved from: nothing left to remove
};

// Stores `bytes` at `path` through a PendingFile.
Result<void> StoreBytes(const std::string& path, std::string_view bytes, mode_t mode, StoreMode store_mode,
                        const StoreOptions& options = {});

// Stores the content of an upload at `destination` with mode 0666, after making its missing parent
// folders with mode 0750 (before the umask). Content in a temporary file is linked into place when
// on the same file system (directly under the final name where nothing may be replaced) and
// copied in the kernel otherwise; content in memory is written.
Result<void> SaveUpload(const UploadRecord& record, const std::string& destination,
                        StoreMode mode = StoreMode::kReplace, const StoreOptions& options = {});

// Stores an upload in `folder` (made as SaveUpload makes it) under a name nothing there has: `name`
// first, then, while the one tried is taken, the names `next_name` gives, `attempts` names in all.
// The content is written once whatever the number of names tried. Gives the name it got.
Result<std::string> SaveUploadUnderFreeName(const UploadRecord& record, const std::string& folder, std::string name,
                                            const std::function<std::string()>& next_name, int attempts,
                                            const StoreOptions& options = {});

}  // namespace depot
