#include "storage/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/system_error_text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "storage/storage_folders.h"
#include "storage/temp_file.h"

namespace depot {
namespace {

constexpr std::size_t kKernelCopyStep = std::size_t{64} << 20;
constexpr std::size_t kCopyBufferSize = std::size_t{256} << 10;
constexpr int kShortLivedNameAttempts = 100;

mode_t ReadUmask() {
  // umask(2) can only be read by setting it, which would race with files other threads create;
  // the kernel also shows it in /proc/self/status.
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string status;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) status.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t at = status.find("\nUmask:");
    if (at != std::string::npos) {
      unsigned value = 0;
      if (std::sscanf(status.c_str() + at + 7, "%o", &value) == 1) return static_cast<mode_t>(value & 0777);
    }
  }
  mode_t value = ::umask(0);
  ::umask(value);
  return value;
}

mode_t ProcessUmask() {
  static const mode_t value = ReadUmask();
  return value;
}

// The folder SaveUpload makes for `destination`: everything before its last "/".
std::string ParentFolder(const std::string& destination) {
  std::size_t slash = destination.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return destination.substr(0, slash);
}

// `mode`: a store that never replaces takes no look at what the name holds now (a taken name shows
// when the file is put in place), and its file always gets `new_file_mode`.
Result<StoreDestination> OpenDestination(const std::string& path, mode_t new_file_mode,
                                         StoreMode mode = StoreMode::kReplace) {
  if (path.find('\0') != std::string::npos) return PathFailure("open", path, EINVAL);
  if (path.empty()) return PathFailure("open", path, ENOENT);
  if (path.back() == '/') return PathFailure("open", path, EISDIR);

  StoreDestination to;
  to.path = path;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  to.final_name = slash == std::string::npos ? path : path.substr(slash + 1);

  to.dir.Reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!to.dir.valid()) return PathFailure("open", path, errno);

  struct stat existing;
  if (mode == StoreMode::kNoReplace) {
    to.mode = new_file_mode & 07777 & ~ProcessUmask();
  } else if (::fstatat(to.dir.get(), to.final_name.c_str(), &existing, 0) == 0) {
    if (S_ISDIR(existing.st_mode)) return PathFailure("open", path, EISDIR);
    // A file that could not be opened for writing is not replaced either.
    if (::faccessat(to.dir.get(), to.final_name.c_str(), W_OK, AT_EACCESS) != 0) {
      return PathFailure("open", path, errno);
    }
    to.mode = existing.st_mode & 07777;
    to.replaces = true;
  } else if (errno == ENOENT) {
    to.mode = new_file_mode & 07777 & ~ProcessUmask();
  } else {
    return PathFailure("open", path, errno);
  }
  return to;
}

// Gives `to` another name in the same folder.
void Rename(StoreDestination& to, std::string name) {
  to.path.resize(to.path.size() - to.final_name.size());
  to.path += name;
  to.final_name = std::move(name);
}

// Gives the open file `fd` (named `fd_path` already, or anonymous) its final name: directly
// where nothing may be replaced, since a link never replaces; else through a short-lived name
// that is renamed over the earlier file. `may_be_in_place`: the file may already be the
// destination (an upload saved twice to one place). Gives 0 or the errno.
int PlaceByLink(const StoreDestination& to, int fd, const std::string& fd_path, StoreMode mode, bool may_be_in_place) {
  const int dir = to.dir.get();
  if (mode == StoreMode::kNoReplace) return LinkOpenFile(fd, fd_path, dir, to.final_name.c_str());
  for (int attempt = 0; attempt < kShortLivedNameAttempts; ++attempt) {
    const std::string name = TempFileName(to.final_name);
    const int linked = LinkOpenFile(fd, fd_path, dir, name.c_str());
    if (linked == EEXIST) continue;
    if (linked != 0) return linked;
    if (::renameat(dir, name.c_str(), dir, to.final_name.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(dir, name.c_str(), 0);
      return error;
    }
    // A rename onto another name of the same file does nothing and leaves the short-lived name.
    struct stat left;
    if (may_be_in_place && ::fstatat(dir, name.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0)
      ::unlinkat(dir, name.c_str(), 0);
    return 0;
  }
  return EEXIST;
}

// Whether a link failed because the two files cannot share storage (another file system, no
// hard links there, no way to name an anonymous file), so that copying is the way.
bool LinkNotPossible(int error) {
  return error == EXDEV || error == EPERM || error == EMLINK || error == EOPNOTSUPP || error == ENOSYS ||
         error == ENOENT;
}

}  // namespace

Result<PendingFile> PendingFile::Create(const std::string& path, mode_t new_file_mode, const StoreOptions& options) {
  Result<StoreDestination> to = OpenDestination(path, new_file_mode);
  if (!to) return to.error();
  return CreateAt(std::move(*to), new_file_mode, options);
}

Result<PendingFile> PendingFile::CreateAt(StoreDestination to, mode_t new_file_mode, const StoreOptions& options) {
  // A new file is created with its mode at once (the kernel applies the umask); one that
  // replaces another takes that file's bits, past the umask.
  const bool replaces = to.replaces;
  Result<NewTempFile> created = CreateTempFileIn(to.dir.get(), to.final_name, replaces ? 0600 : new_file_mode & 07777,
                                                 options.anonymous_temp_files);
  if (!created) return PathFailure("open", to.path, created.error().code.value());

  PendingFile pending;
  pending.to_ = std::move(to);
  pending.fd_ = std::move(created->fd);
  pending.temp_name_ = std::move(created->name);
  pending.options_ = options;
  pending.finished_ = false;
  if (replaces && ::fchmod(pending.fd_.get(), pending.to_.mode) != 0) return PathFailure("open", pending.to_.path, errno);
  return pending;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : to_(std::move(other.to_)),
      fd_(std::move(other.fd_)),
      temp_name_(std::move(other.temp_name_)),
      options_(other.options_),
      finished_(std::exchange(other.finished_, true)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    Discard();
    to_ = std::move(other.to_);
    fd_ = std::move(other.fd_);
    temp_name_ = std::move(other.temp_name_);
    options_ = other.options_;
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

PendingFile::~PendingFile() { Discard(); }

void PendingFile::Discard() {
  fd_.Reset();  // an anonymous file goes with its last descriptor
  if (!finished_ && !temp_name_.empty()) ::unlinkat(to_.dir.get(), temp_name_.c_str(), 0);
  finished_ = true;
}

Result<void> PendingFile::Write(std::string_view bytes) {
  if (int error = WriteAll(fd_.get(), bytes); error != 0) return PathFailure("write", to_.path, error);
  return {};
}

Result<void> PendingFile::CopyFrom(int source_fd, off_t from, const std::string& source_label) {
  loff_t offset = from;
  while (true) {
    ssize_t n = ::copy_file_range(source_fd, &offset, fd_.get(), nullptr, kKernelCopyStep, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return PathFailure("write", to_.path, errno);
  }

  // The kernel cannot copy between these two files: go through a buffer from where it stopped.
  auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  while (true) {
    ssize_t n = ::pread(source_fd, buffer.get(), kCopyBufferSize, offset);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathFailure("read", source_label, errno);
    }
    offset += n;
    if (Result<void> written = Write({buffer.get(), static_cast<std::size_t>(n)}); !written) return written;
  }
}

Result<void> PendingFile::Commit(StoreMode mode) {
  if (finished_) return PathFailure("open", to_.path, EINVAL);
  if (Result<void> closed = CloseNamedTemp(); !closed) return closed;
  // Only local file systems make anonymous files, and they report failed writes at write.
  const int error = temp_name_.empty() ? PlaceByLink(to_, fd_.get(), {}, mode, false) : PlaceNamedTemp(mode);
  return Finish(error);
}

Result<std::string> PendingFile::CommitUnderFreeName(const std::function<std::string()>& next_name, int attempts) {
  if (finished_) return PathFailure("open", to_.path, EINVAL);
  if (Result<void> closed = CloseNamedTemp(); !closed) return closed.error();
  for (int attempt = 1;; ++attempt) {
    const int error = temp_name_.empty() ? LinkOpenFile(fd_.get(), {}, to_.dir.get(), to_.final_name.c_str())
                                         : PlaceNamedTemp(StoreMode::kNoReplace);
    if (error == EEXIST && attempt < attempts) {
      Rename(to_, next_name());  // only the name is drawn again: the content stays written
      continue;
    }
    if (Result<void> finished = Finish(error); !finished) return finished.error();
    return to_.final_name;
  }
}

Result<void> PendingFile::CloseNamedTemp() {
  if (temp_name_.empty()) return {};
  // Some file systems report a failed write only at close; such a file must not go in place.
  if (::close(fd_.Release()) != 0 && errno != EINTR) {
    const int error = errno;
    Discard();
    return PathFailure("write", to_.path, error);
  }
  return {};
}

int PendingFile::PlaceNamedTemp(StoreMode mode) {
  const int dir = to_.dir.get();
  const char* temp = temp_name_.c_str();
  const char* final_name = to_.final_name.c_str();
  if (mode == StoreMode::kReplace) return ::renameat(dir, temp, dir, final_name) == 0 ? 0 : errno;
  int renamed = options_.rename_noreplace ? ::renameat2(dir, temp, dir, final_name, RENAME_NOREPLACE) : -1;
  if (!options_.rename_noreplace || (renamed != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))) {
    // A file system without the flag: a hard link also refuses a taken name.
    renamed = ::linkat(dir, temp, dir, final_name, 0);
    if (renamed == 0) ::unlinkat(dir, temp, 0);
  }
  return renamed == 0 ? 0 : errno;
}

Result<void> PendingFile::Finish(int error) {
  if (error != 0) {
    // Putting the file in place is the analogue of opening the final path, and reads the same.
    Discard();
    return PathFailure("open", to_.path, error);
  }
  fd_.Reset();
  finished_ = true;
  return {};
}

namespace {

Result<void> WriteAndCommit(Result<PendingFile> pending, std::string_view bytes, StoreMode store_mode) {
  if (!pending) return pending.error();
  if (Result<void> written = pending->Write(bytes); !written) return written;
  return pending->Commit(store_mode);
}

}  // namespace

Result<void> StoreBytes(const std::string& path, std::string_view bytes, mode_t mode, StoreMode store_mode,
                        const StoreOptions& options) {
  return WriteAndCommit(PendingFile::Create(path, mode, options), bytes, store_mode);
}

namespace {

constexpr mode_t kUploadFileMode = 0666;
constexpr mode_t kUploadFolderMode = 0750;

// Where an upload goes. Its folder is made only when it cannot be opened: it nearly always exists,
// and the outcome is the same as making it first (a failure to make it is the one reported).
Result<StoreDestination> OpenUploadDestination(const std::string& destination, StoreMode mode) {
  Result<StoreDestination> to = OpenDestination(destination, kUploadFileMode, mode);
  if (to) return to;
  if (Result<void> made = MakeDirAll(ParentFolder(destination), kUploadFolderMode); !made) return made.error();
  return OpenDestination(destination, kUploadFileMode, mode);
}

}  // namespace

Result<void> SaveUpload(const UploadRecord& record, const std::string& destination, StoreMode mode,
                        const StoreOptions& options) {
  Result<StoreDestination> to = OpenUploadDestination(destination, mode);
  if (!to) return to.error();
  if (!record.InTempFile())
    return WriteAndCommit(PendingFile::CreateAt(std::move(*to), kUploadFileMode, options), record.memory, mode);

  // The upload's own file becomes the stored one where it can: nothing is copied.
  const int source = record.file.fd();
  if (::fchmod(source, to->mode) != 0) return PathFailure("open", destination, errno);
  const int linked = PlaceByLink(*to, source, record.file.path(), mode, true);
  if (linked == 0) return {};
  if (!LinkNotPossible(linked)) return PathFailure("open", destination, linked);

  Result<PendingFile> pending = PendingFile::CreateAt(std::move(*to), kUploadFileMode, options);
  if (!pending) return pending.error();
  if (Result<void> copied = pending->CopyFrom(source, 0, record.file.label()); !copied) return copied;
  return pending->Commit(mode);
}

Result<std::string> SaveUploadUnderFreeName(const UploadRecord& record, const std::string& folder, std::string name,
                                            const std::function<std::string()>& next_name, int attempts,
                                            const StoreOptions& options) {
  Result<StoreDestination> to = OpenUploadDestination(folder + name, StoreMode::kNoReplace);
  if (!to) return to.error();
  if (record.InTempFile()) {
    // The upload's own file is linked under each name in turn; nothing is copied.
    const int source = record.file.fd();
    if (::fchmod(source, to->mode) != 0) return PathFailure("open", to->path, errno);
    for (int attempt = 1;; ++attempt) {
      const int linked = LinkOpenFile(source, record.file.path(), to->dir.get(), to->final_name.c_str());
      if (linked == 0) return to->final_name;
      if (linked == EEXIST && attempt < attempts) {
        Rename(*to, next_name());
        continue;
      }
      if (!LinkNotPossible(linked)) return PathFailure("open", to->path, linked);
      // Another file system: the content is copied once, then only names are tried.
      Result<PendingFile> pending = PendingFile::CreateAt(std::move(*to), kUploadFileMode, options);
      if (!pending) return pending.error();
      if (Result<void> copied = pending->CopyFrom(source, 0, record.file.label()); !copied) return copied.error();
      return pending->CommitUnderFreeName(next_name, attempts - attempt + 1);
    }
  }
  Result<PendingFile> pending = PendingFile::CreateAt(std::move(*to), kUploadFileMode, options);
  if (!pending) return pending.error();
  if (Result<void> written = pending->Write(record.memory); !written) return written.error();
  return pending->CommitUnderFreeName(next_name, attempts);
}

}  // namespace depot
