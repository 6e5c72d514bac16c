#include "storage/file_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "storage/storage_folders.h"
#include "base/system_error_text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace depot {
namespace {

constexpr std::string_view kTempTag = ".depot-";
constexpr std::size_t kNameMax = 255;
constexpr int kTempNameAttempts = 100;
constexpr std::size_t kKernelCopyStep = std::size_t{64} << 20;
constexpr std::size_t kCopyBufferSize = std::size_t{256} << 10;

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

// ".<name>.depot-XXXXXX", the name shortened where the whole would be longer than a name may be.
// The suffix only has to be unlikely to be taken (O_EXCL settles the rest): a generator per thread,
// seeded once from the kernel, keeps it to no system call per file.
std::string TempName(std::string_view name) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kSuffix = 6;
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed;
  }();
  // splitmix64
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t mix = state;
  mix = (mix ^ (mix >> 30)) * 0xBF58476D1CE4E5B9ull;
  mix = (mix ^ (mix >> 27)) * 0x94D049BB133111EBull;
  mix ^= mix >> 31;

  std::size_t room = kNameMax - 1 - kTempTag.size() - kSuffix;
  std::string temp = ".";
  temp.append(name.substr(0, room)).append(kTempTag);
  for (std::size_t i = 0; i < kSuffix; ++i, mix >>= 8) temp.push_back(kAlphabet[(mix & 0xFF) % (sizeof kAlphabet - 1)]);
  return temp;
}

// The folder SaveUpload makes for `destination`: everything before its last "/".
std::string ParentFolder(const std::string& destination) {
  std::size_t slash = destination.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return destination.substr(0, slash);
}

}  // namespace

Result<PendingFile> PendingFile::Prepare(const std::string& path, mode_t new_file_mode) {
  if (path.find('\0') != std::string::npos) return PathFailure("open", path, EINVAL);
  if (path.empty()) return PathFailure("open", path, ENOENT);
  if (path.back() == '/') return PathFailure("open", path, EISDIR);

  PendingFile pending;
  pending.path_ = path;
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  pending.final_name_ = slash == std::string::npos ? path : path.substr(slash + 1);

  pending.dir_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (pending.dir_fd_ < 0) return PathFailure("open", path, errno);

  struct stat existing;
  if (::fstatat(pending.dir_fd_, pending.final_name_.c_str(), &existing, 0) == 0) {
    if (S_ISDIR(existing.st_mode)) return PathFailure("open", path, EISDIR);
    // A file that could not be opened for writing is not replaced either.
    if (::faccessat(pending.dir_fd_, pending.final_name_.c_str(), W_OK, AT_EACCESS) != 0) {
      return PathFailure("open", path, errno);
    }
    pending.mode_ = existing.st_mode & 07777;
    pending.replaces_ = true;
  } else if (errno == ENOENT) {
    pending.mode_ = new_file_mode & 07777 & ~ProcessUmask();
  } else {
    return PathFailure("open", path, errno);
  }
  return pending;
}

Result<PendingFile> PendingFile::Create(const std::string& path, mode_t new_file_mode) {
  Result<PendingFile> prepared = Prepare(path, new_file_mode);
  if (!prepared) return prepared;
  PendingFile& pending = *prepared;

  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = TempName(pending.final_name_);
    // A new file is created with its mode at once (the kernel applies the umask); one that
    // replaces another takes that file's bits, past the umask.
    const bool replaces = pending.replaces_;
    int fd = ::openat(pending.dir_fd_, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      replaces ? 0600 : new_file_mode & 07777);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return PathFailure("open", path, errno);
    }
    pending.fd_ = fd;
    pending.temp_name_ = std::move(temp);
    pending.finished_ = false;
    if (replaces && ::fchmod(fd, pending.mode_) != 0) return PathFailure("open", path, errno);
    return prepared;
  }
  return PathFailure("open", path, EEXIST);
}

Result<std::optional<PendingFile>> PendingFile::Link(const std::string& source, const std::string& path,
                                                     mode_t new_file_mode) {
  Result<PendingFile> prepared = Prepare(path, new_file_mode);
  if (!prepared) return prepared.error();
  PendingFile& pending = *prepared;

  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = TempName(pending.final_name_);
    if (::linkat(AT_FDCWD, source.c_str(), pending.dir_fd_, temp.c_str(), 0) != 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      // Another file system, no hard links there, or not allowed: copying still works, and
      // reports the destination's own failures if there are any.
      return std::optional<PendingFile>();
    }
    pending.temp_name_ = std::move(temp);
    pending.finished_ = false;
    pending.linked_ = true;
    if (::fchmodat(pending.dir_fd_, pending.temp_name_.c_str(), pending.mode_, 0) != 0) {
      return PathFailure("open", path, errno);
    }
    return std::optional<PendingFile>(std::move(pending));
  }
  return std::optional<PendingFile>();
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      final_name_(std::move(other.final_name_)),
      temp_name_(std::move(other.temp_name_)),
      dir_fd_(other.dir_fd_),
      fd_(other.fd_),
      mode_(other.mode_),
      finished_(other.finished_),
      linked_(other.linked_),
      replaces_(other.replaces_) {
  other.dir_fd_ = -1;
  other.fd_ = -1;
  other.finished_ = true;
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    Discard();
    if (dir_fd_ >= 0) ::close(dir_fd_);
    path_ = std::move(other.path_);
    final_name_ = std::move(other.final_name_);
    temp_name_ = std::move(other.temp_name_);
    dir_fd_ = other.dir_fd_;
    fd_ = other.fd_;
    mode_ = other.mode_;
    finished_ = other.finished_;
    linked_ = other.linked_;
    replaces_ = other.replaces_;
    other.dir_fd_ = -1;
    other.fd_ = -1;
    other.finished_ = true;
  }
  return *this;
}

PendingFile::~PendingFile() {
  Discard();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void PendingFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!finished_) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  finished_ = true;
}

Result<void> PendingFile::Write(std::string_view bytes) {
  if (int error = WriteAll(fd_, bytes); error != 0) return PathFailure("write", path_, error);
  return {};
}

Result<void> PendingFile::CopyFrom(int source_fd, const std::string& source_path) {
  while (true) {
    ssize_t n = ::copy_file_range(source_fd, nullptr, fd_, nullptr, kKernelCopyStep, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return PathFailure("write", path_, errno);
  }

  // The kernel cannot copy between these two files: go through a buffer from where it stopped.
  auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  while (true) {
    ssize_t n = ::read(source_fd, buffer.get(), kCopyBufferSize);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathFailure("read", source_path, errno);
    }
    if (Result<void> written = Write({buffer.get(), static_cast<std::size_t>(n)}); !written) return written;
  }
}

Result<void> PendingFile::Commit(StoreMode mode) {
  if (finished_) return PathFailure("open", path_, EINVAL);
  if (fd_ >= 0) {
    // Some file systems report a failed write only at close; such a file must not go in place.
    int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 && errno != EINTR) {
      int error = errno;
      Discard();
      return PathFailure("write", path_, error);
    }
  }

  const char* temp = temp_name_.c_str();
  const char* final_name = final_name_.c_str();
  int renamed;
  if (mode == StoreMode::kReplace) {
    renamed = ::renameat(dir_fd_, temp, dir_fd_, final_name);
  } else {
    renamed = ::renameat2(dir_fd_, temp, dir_fd_, final_name, RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      // A file system without the flag: a hard link also refuses a taken name.
      renamed = ::linkat(dir_fd_, temp, dir_fd_, final_name, 0);
      if (renamed == 0) ::unlinkat(dir_fd_, temp, 0);
    }
  }
  if (renamed != 0) {
    // Putting the file in place is the analogue of opening the final path, and reads the same.
    int error = errno;
    Discard();
    return PathFailure("open", path_, error);
  }
  if (linked_) {
    // A rename onto another name of the same file does nothing, leaving the temporary name.
    struct stat left;
    if (::fstatat(dir_fd_, temp, &left, AT_SYMLINK_NOFOLLOW) == 0) ::unlinkat(dir_fd_, temp, 0);
  }
  finished_ = true;
  return {};
}

Result<void> StoreBytes(const std::string& path, std::string_view bytes, mode_t mode, StoreMode store_mode) {
  Result<PendingFile> pending = PendingFile::Create(path, mode);
  if (!pending) return pending.error();
  if (Result<void> written = pending->Write(bytes); !written) return written;
  return pending->Commit(store_mode);
}

Result<void> SaveUpload(const UploadRecord& record, const std::string& destination, StoreMode mode) {
  constexpr mode_t kFileMode = 0666;
  constexpr mode_t kFolderMode = 0750;

  if (!record.InTempFile()) {
    if (Result<void> made = MakeDirAll(ParentFolder(destination), kFolderMode); !made) return made;
    return StoreBytes(destination, record.memory, kFileMode, mode);
  }

  int source = ::open(record.temp_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return PathFailure("open", record.temp_path, errno);
  const UniqueFd close_source(source);
  if (Result<void> made = MakeDirAll(ParentFolder(destination), kFolderMode); !made) return made;

  Result<std::optional<PendingFile>> linked = PendingFile::Link(record.temp_path, destination, kFileMode);
  if (!linked) return linked.error();
  if (linked->has_value()) return (*linked)->Commit(mode);

  Result<PendingFile> pending = PendingFile::Create(destination, kFileMode);
  if (!pending) return pending.error();
  if (Result<void> copied = pending->CopyFrom(source, record.temp_path); !copied) return copied;
  return pending->Commit(mode);
}

}  // namespace depot
