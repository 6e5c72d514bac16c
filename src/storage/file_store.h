#pragma once
// The one way depot stores a file: the content is written under a temporary name beside the
// destination and renamed into place only when complete, so readers and concurrent writers see
// either the earlier file or one whole new body, never a part or a mix.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/upload_record.h"

namespace depot {

enum class StoreMode {
  kReplace,    // an existing file of the name is replaced and its permission bits are kept
  kNoReplace,  // a taken name fails with EEXIST ("open <path>: file exists"); for generated names
};

// A file being written under a temporary name beside `path`. Commit renames it into place;
// destruction without Commit removes it and leaves any earlier file of the name untouched.
//
// A symbolic link at `path` is replaced by the file; its target is never written through.
class PendingFile {
 public:
  // Starts an empty file for `path`. It gets the permission bits of the file it will replace, or
  // `new_file_mode` less the process's umask. Failures read as opening `path` would:
  // "open <path>: is a directory", "...: no such file or directory", "...: permission denied".
  static Result<PendingFile> Create(const std::string& path, mode_t new_file_mode);

  // Starts a file for `path` that shares the storage of the existing file `source` through a
  // hard link, so no byte is copied. Gives nothing when the two cannot share storage (another file
  // system, links not supported); the caller then copies. Fails like Create for a bad `path`.
  static Result<std::optional<PendingFile>> Link(const std::string& source, const std::string& path,
                                                 mode_t new_file_mode);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // The temporary file, open for writing; -1 for a linked file and after Commit.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of `bytes` at the current position. Fails with "write <path>: <reason>".
  Result<void> Write(std::string_view bytes);

  // Appends everything from `source_fd`'s current position to its end, in the kernel where the
  // file systems allow it. Read failures name `source_path`, write failures the destination.
  Result<void> CopyFrom(int source_fd, const std::string& source_path);

  // Puts the file in place under its final name. Once only; fsync is not done.
  Result<void> Commit(StoreMode mode);

 private:
  PendingFile() = default;
  static Result<PendingFile> Prepare(const std::string& path, mode_t new_file_mode);
  void Discard();

  std::string path_;         // the final path as the caller gave it, for messages
  std::string final_name_;   // the last element of path_
  std::string temp_name_;    // beside it, in the same folder
  int dir_fd_ = -1;          // the folder, so that every step acts on the same one
  int fd_ = -1;
  mode_t mode_ = 0;          // the permission bits the file will have
  bool finished_ = true;     // committed, discarded or moved from: nothing left to remove
  bool linked_ = false;      // shares its storage with another file
  bool replaces_ = false;    // an earlier file of the name exists
};

// Stores `bytes` at `path` through a PendingFile.
Result<void> StoreBytes(const std::string& path, std::string_view bytes, mode_t mode, StoreMode store_mode);

// Stores the content of an upload at `destination` with mode 0666, after making its missing parent
// folders with mode 0750 (before the umask). Content in a temporary file is linked into place when
// on the same file system and copied in the kernel otherwise; content in memory is written.
// Nothing is created when the content cannot be opened.
Result<void> SaveUpload(const UploadRecord& record, const std::string& destination,
                        StoreMode mode = StoreMode::kReplace);

}  // namespace depot
