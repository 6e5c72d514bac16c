#include "storage/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace depot {
namespace {

constexpr std::string_view kTag = ".depot-";
constexpr std::size_t kSuffixLength = 6;
constexpr std::size_t kNameMax = 255;
constexpr int kNameAttempts = 100;

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes a run of digits and the "-" after it off the front of `text`.
std::optional<std::uint64_t> TakeNumber(std::string_view& text) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < text.size() && digits < 19 && IsDigit(text[digits])) value = value * 10 + (text[digits++] - '0');
  if (digits == 0 || digits >= text.size() || text[digits] != '-') return std::nullopt;
  text.remove_prefix(digits + 1);
  return value;
}

// The writer of a name of the pattern: its process number and start time.
struct Writer {
  std::uint64_t pid;
  std::uint64_t start;
};

// The part after the last ".depot-" of a name of the pattern, or nothing.
std::optional<std::string_view> PatternTail(std::string_view name) {
  if (name.size() < 1 + kTag.size() + kSuffixLength || name.front() != '.') return std::nullopt;
  const std::size_t tag = name.rfind(kTag);
  if (tag == std::string_view::npos || tag == 0) return std::nullopt;
  return name.substr(tag + kTag.size());
}

bool IsSuffix(std::string_view text) {
  if (text.size() != kSuffixLength) return false;
  for (char c : text)
    if (!IsAlnum(c)) return false;
  return true;
}

std::optional<Writer> WriterOf(std::string_view name) {
  std::optional<std::string_view> tail = PatternTail(name);
  if (!tail) return std::nullopt;
  std::optional<std::uint64_t> pid = TakeNumber(*tail);
  if (!pid) return std::nullopt;
  std::optional<std::uint64_t> start = TakeNumber(*tail);
  if (!start || !IsSuffix(*tail)) return std::nullopt;
  return Writer{*pid, *start};
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot. With the
// number it names one process, even after the number has been handed to another.
std::optional<std::uint64_t> ProcessStart(const std::string& pid) {
  const std::string path = "/proc/" + pid + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buffer, static_cast<std::size_t>(n));
  const std::size_t name_end = stat.rfind(')');  // the command name may hold blanks and ")"
  if (name_end == std::string_view::npos) return std::nullopt;
  stat.remove_prefix(name_end + 1);
  // Fields 3 to 21 come first, each after a blank.
  for (int field = 3; field <= 22; ++field) {
    const std::size_t blank = stat.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    stat.remove_prefix(blank + 1);
  }
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < stat.size() && IsDigit(stat[digits])) value = value * 10 + (stat[digits++] - '0');
  if (digits == 0) return std::nullopt;
  return value;
}

// "<pid>-<start>-" of this process; worked out again in a child after fork.
std::string OwnIdentity() {
  struct Identity {
    pid_t pid;
    std::string text;
  };
  thread_local Identity identity{-1, {}};
  const pid_t pid = ::getpid();
  if (identity.pid != pid) {
    identity.pid = pid;
    identity.text = std::to_string(pid) + "-" + std::to_string(ProcessStart("self").value_or(0)) + "-";
  }
  return identity.text;
}

bool WriterIsGone(const Writer& writer) {
  std::optional<std::uint64_t> start = ProcessStart(std::to_string(writer.pid));
  return !start || *start != writer.start;
}

// Six letters or digits, unlikely to be taken (O_EXCL settles the rest): a generator per thread,
// seeded once from the kernel, keeps it to no system call per file.
std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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
  std::string suffix;
  for (std::size_t i = 0; i < kSuffixLength; ++i, mix >>= 8) suffix.push_back(kAlphabet[(mix & 0xFF) % (sizeof kAlphabet - 1)]);
  return suffix;
}

// An anonymous file can only be given a name through /proc/self/fd (or with a capability most
// processes lack); without /proc it would be a file that could never be put in place.
bool AnonymousFilesCanBeLinked() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

Failure ErrnoFailure(int error) { return Failure{"temporary file", std::error_code(error, std::generic_category())}; }

}  // namespace

bool IsTempFileName(std::string_view name) {
  std::optional<std::string_view> tail = PatternTail(name);
  return tail && (IsSuffix(*tail) || WriterOf(name).has_value());
}

std::string TempFileName(std::string_view hint) {
  const std::string identity = OwnIdentity();
  const std::size_t room = kNameMax - 1 - kTag.size() - identity.size() - kSuffixLength;
  std::string name = ".";
  name.append(hint.substr(0, room)).append(kTag).append(identity).append(RandomSuffix());
  return name;
}

Result<NewTempFile> CreateTempFileIn(int dir_fd, std::string_view hint, mode_t mode, bool allow_anonymous) {
  if (allow_anonymous && AnonymousFilesCanBeLinked()) {
    int fd;
    do {
      fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return NewTempFile{UniqueFd(fd), {}};
    // Refused by the file system (or an old kernel): fall back to a name. Other failures, such
    // as a folder that may not be written, would refuse a name as well.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return ErrnoFailure(errno);
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = TempFileName(hint);
    const int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return ErrnoFailure(errno);
    }
    return NewTempFile{UniqueFd(fd), std::move(name)};
  }
  return ErrnoFailure(EEXIST);
}

int LinkOpenFile(int fd, const std::string& fd_path, int dir_fd, const char* name) {
  if (!fd_path.empty()) return ::linkat(AT_FDCWD, fd_path.c_str(), dir_fd, name, 0) == 0 ? 0 : errno;
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc_path.c_str(), dir_fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  return ::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Result<TempFile> TempFile::Create(const std::string& folder, std::string_view hint, bool allow_anonymous) {
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return ErrnoFailure(errno);
  Result<NewTempFile> created = CreateTempFileIn(dir.get(), hint, 0600, allow_anonymous);
  if (!created) return created.error();
  // Held until the file is closed: a cleaner that can take the lock knows the writer is gone.
  if (!created->name.empty()) ::flock(created->fd.get(), LOCK_EX | LOCK_NB);
  const bool anonymous = created->name.empty();
  TempFile file(std::move(created->fd), anonymous ? std::string() : folder + "/" + created->name);
  if (anonymous) file.label_ = folder + "/(anonymous file)";
  return file;
}

TempFile::TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {
  label_ = path_.empty() ? "(anonymous file)" : path_;
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), label_(std::move(other.label_)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Remove();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    label_ = std::move(other.label_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { Remove(); }

void TempFile::Remove() {
  // The name goes before the lock: a cleaner never finds the name unlocked while it is in use.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  fd_.Reset();
}

int RemoveStaleTempFiles(const std::string& folder) {
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return 0;
  DIR* dir = ::fdopendir(::dup(dir_fd.get()));
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<Writer> writer = WriterOf(entry->d_name);
    if (!writer || !WriterIsGone(*writer)) continue;
    UniqueFd file(::openat(dir_fd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A writer that shares the folder from another process namespace shows by its lock.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(dir_fd.get(), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace depot
