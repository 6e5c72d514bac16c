/*
 * Tests the file store. StoreBytes, PendingFile, SaveUpload and SaveUploadUnderFreeName first put
 * the content in a temporary file, either anonymous or named beside the target, and then put it in
 * place under the final name, replacing or refusing as StoreMode asks. Each test runs in its own
 * scratch working directory with a fixed umask. The checks cover bodies, modes, inodes, error
 * messages and that no temporary name is left after success, failure or an uncommitted
 * PendingFile. The storing paths repeat for each of the three StoreWays, and concurrent writers
 * must never leave a mixed or partial body.
 */
#include "storage/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/temp_file.h"
#include "support/scratch_folder.h"

namespace depot {
namespace {

namespace fs = std::filesystem;

// A known umask, set before the store first reads it, so that applying it shows in the modes.
const mode_t kTestUmask = [] {
  ::umask(027);
  // This runs during static initialisation, before any test. Umask 027 makes a requested 0666 come
  // out as 0640 and 0755 as 0750.
  return mode_t{027};
}();

// A missing file reads as an empty string. The concurrent-writer test relies on that to skip reads
// taken before the first store.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The explicit chmod runs after the stream has closed and sets the exact mode regardless of the
// umask. Tests that check a replaced file keeps its mode depend on this.
void WriteWhole(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// Only memory and size are set, so the record holds no temporary file.
UploadRecord InMemory(std::string bytes) {
  UploadRecord record;
  record.FileName = "upload";
  record.size = static_cast<std::int64_t>(bytes.size());
  record.memory = std::move(bytes);
  return record;
}

// An upload held in the file at `path`, which goes with the record.
UploadRecord InTempFile(const fs::path& path) {
  UploadRecord record;
  record.FileName = "upload";
  // The file is opened read-write. Its size is then taken from disk, so the record matches
  // whatever the file holds.
  record.file = TempFile(UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC)), path);
  record.size = static_cast<std::int64_t>(fs::file_size(path));
  return record;
}

// An upload held as the request holds it: a temporary file in `folder`, anonymous or named.
UploadRecord InNewTempFile(const fs::path& folder, std::string_view content, bool anonymous) {
  UploadRecord record;
  record.FileName = "upload";
  // If creation or the write fails, the record goes back without a file or size. The caller's
  // checks, such as record.InTempFile(), then fail.
  Result<TempFile> file = TempFile::Create(folder, "upload", anonymous);
  if (!file) return record;
  record.file = std::move(*file);
  if (::write(record.file.fd(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) return record;
  record.size = static_cast<std::int64_t>(content.size());
  return record;
}

// The ways a file goes in place: each must keep every guarantee of the store.
struct StoreWay {
  const char* name;
  StoreOptions options;
};
// The first way uses default options. The second turns off anonymous temporary files. The third
// also turns off rename_noreplace.
const StoreWay kStoreWays[] = {
    {"anonymous file, linked into place", {}},
    {"named file, renameat2", {.anonymous_temp_files = false}},
    {"named file, link and unlink", {.anonymous_temp_files = false, .rename_noreplace = false}},
};

// The result of stat is not checked; a missing path yields the zeroed st_ino.
ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // This keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
  // results compare directly with octal modes.
  return info.st_mode & 07777;
}

// Runs `probe` in a child process without root's rights, so that permission bits bind; gives
// what the child wrote to the pipe it is handed.
std::string InUnprivilegedChild(const std::function<std::string()>& probe) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // When running as root, the child drops the group before the user, because once the user ID is
    // no longer root the group can no longer be changed.
    std::string answer = ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)
                             ? "could not drop root"
                             : probe();
    // _exit leaves the child without running the test framework's exit handlers, which belong to
    // the parent.
    ssize_t ignored = ::write(pipe_fds[1], answer.data(), answer.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  // Reading ends at end of file when the child exits. That only happens because the parent closed
  // its own write end first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return answer;
}

class FileStoreTest : public ::testing::Test {
 protected:
  // The child runs as another user and must still reach the scratch folder. Entering that folder
  // as the working directory lets the tests use relative paths.
  void SetUp() override {
    ::chmod(scratch_.path().c_str(), 0755);  // reachable by the unprivileged child
    scratch_.EnterAsWorkingDirectory();
  }
  void TearDown() override {
    // shm_ is set only when ForeignFile created a folder in /dev/shm.
    if (!shm_.empty()) fs::remove_all(shm_);
  }

  // The names in `folder`, temporary ones included.
  std::set<std::string> Names(const fs::path& folder = ".") {
    std::set<std::string> names;
    // The iterator skips "." and "..", but hidden temporary names are listed, which is what the
    // leftover checks need.
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  // A file on another file system than the scratch folder, or an empty path where there is none.
  fs::path ForeignFile(std::string_view content) {
    struct stat shm {}, here {};
    // An empty path means there is no separate file system, so the cross-file-system cases are
    // left out or skipped. The process ID in the folder name keeps concurrent test processes
    // apart.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(".", &here) != 0 || shm.st_dev == here.st_dev) return {};
    shm_ = "/dev/shm/depot-store-" + std::to_string(::getpid());
    fs::create_directories(shm_);
    WriteWhole(shm_ / "upload", content, 0600);
    return shm_ / "upload";
  }

  testing::ScratchFolder scratch_{"store"};
  fs::path shm_;
};

// Every way starts from a fresh "w" folder and removes it at the end.
TEST_F(FileStoreTest, EveryWayStoresNewReplacesAndRefusesAsAsked) {
  for (const StoreWay& way : kStoreWays) {
    SCOPED_TRACE(way.name);
    fs::create_directory("w");
    ASSERT_TRUE(StoreBytes("w/a.json", "{}", 0755, StoreMode::kReplace, way.options).ok());
    ASSERT_TRUE(StoreBytes("w/b.png", "png", 0666, StoreMode::kNoReplace, way.options).ok());
    EXPECT_EQ(ReadWhole("w/a.json"), "{}");
    // A new file gets the requested mode minus the umask: 0755 & ~027 = 0750.
    EXPECT_EQ(ModeOf("w/a.json"), 0755 & ~kTestUmask);
    EXPECT_EQ(ReadWhole("w/b.png"), "png");
    EXPECT_EQ(ModeOf("w/b.png"), 0666 & ~kTestUmask);

    // A replaced file keeps its bits and loses all of its earlier content.
    WriteWhole("w/old.json", "a much longer earlier body", 0604);
    ASSERT_TRUE(StoreBytes("w/old.json", "new", 0755, StoreMode::kReplace, way.options).ok());
    EXPECT_EQ(ReadWhole("w/old.json"), "new");
    // The requested 0755 is ignored for an existing file, whose 0604 stays.
    EXPECT_EQ(ModeOf("w/old.json"), 0604u);

    // A symbolic link is replaced, never written through.
    WriteWhole("w/target", "keep me");
    fs::create_symlink("target", "w/link");
    ASSERT_TRUE(StoreBytes("w/link", "stored", 0666, StoreMode::kReplace, way.options).ok());
    EXPECT_FALSE(fs::is_symlink("w/link"));
    EXPECT_EQ(ReadWhole("w/link"), "stored");
    EXPECT_EQ(ReadWhole("w/target"), "keep me");

    // A save that must not replace refuses a taken name and leaves it as it was.
    Result<void> stored = StoreBytes("w/b.png", "second", 0666, StoreMode::kNoReplace, way.options);
    ASSERT_FALSE(stored.ok());
    // Errors carry the system code, and their message reads "open <final path>: <reason>".
    EXPECT_EQ(stored.error().code, std::errc::file_exists);
    EXPECT_EQ(stored.error().message, "open w/b.png: file exists");
    EXPECT_EQ(ReadWhole("w/b.png"), "png");

    EXPECT_EQ(Names("w"), (std::set<std::string>{"a.json", "b.png", "link", "old.json", "target"}))
        << "no temporary name is left";
    fs::remove_all("w");
  }
}

// Every failure is reported as opening the path that was asked for, never a temporary name. The
// scratch folder is left holding only what was there before.
TEST_F(FileStoreTest, OpenFailuresReadAsOpeningTheFinalPath) {
  fs::create_directory("dir");
  WriteWhole("file", "x");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"dir", "open dir: is a directory"},
      {"fresh/", "open fresh/: is a directory"},
      {"dir/", "open dir/: is a directory"},
      {"missing/x.json", "open missing/x.json: no such file or directory"},
      {"file/x.json", "open file/x.json: not a directory"},
      {"", "open : no such file or directory"},
      {"dir/" + std::string(300, 'n'), "open dir/" + std::string(300, 'n') + ": file name too long"},
  };
  for (const Case& c : cases) {
    Result<void> stored = StoreBytes(c.path, "body", 0666, StoreMode::kReplace);
    ASSERT_FALSE(stored.ok()) << c.path;
    EXPECT_EQ(stored.error().message, c.message);
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"dir", "file"}));
  EXPECT_TRUE(fs::is_empty("dir"));
}

// Permission checks need the unprivileged child, since root would bypass them. A read-only file is
// refused even though its folder is writable, and it stays as it was. A writable folder accepts a
// new file.
TEST_F(FileStoreTest, PermissionDeniedForAFolderOrFileThatMayNotBeWritten) {
  fs::create_directory("closed");
  fs::create_directory("open");
  ::chmod("closed", 0555);
  ::chmod("open", 0777);
  WriteWhole("open/readonly.json", "kept", 0444);
  std::string answers = InUnprivilegedChild([] {
    std::string out;
    for (const char* path : {"closed/x.json", "open/readonly.json", "open/ok.json"}) {
      Result<void> stored = StoreBytes(path, "body", 0666, StoreMode::kReplace);
      out += stored.ok() ? std::string("ok") : stored.error().message;
      out += "\n";
    }
    return out;
  });
  EXPECT_EQ(answers,
            "open closed/x.json: permission denied\n"
            "open open/readonly.json: permission denied\n"
            "ok\n");
  EXPECT_EQ(ReadWhole("open/readonly.json"), "kept");
  EXPECT_EQ(Names("open"), (std::set<std::string>{"ok.json", "readonly.json"}));
}

// A write the system refuses part way (a file size limit stands in for a full disk) leaves the
// earlier file whole and no temporary file behind, whichever way the bytes were going in.
TEST_F(FileStoreTest, FailedWriteLeavesTheEarlierFileAndNoTemporaryFile) {
  // The body is 64 KiB against a 4096-byte file size limit, so each write must fail part way.
  const std::string big(64 * 1024, 'b');
  fs::path foreign = ForeignFile(big);
  WriteWhole("kept.json", "earlier");

  struct Case {
    const char* what;
    std::function<Result<void>()> store;
  };
  std::vector<Case> cases = {
      {"bytes", [&] { return StoreBytes("kept.json", big, 0666, StoreMode::kReplace); }},
      {"bytes through a named file",
       [&] { return StoreBytes("kept.json", big, 0666, StoreMode::kReplace, {.anonymous_temp_files = false}); }},
      {"upload in memory", [&] { return SaveUpload(InMemory(big), "kept.json"); }},
  };
  if (!foreign.empty()) {
    cases.push_back({"upload copied from another file system",
                     [&] { return SaveUpload(InTempFile(foreign), "kept.json"); }});
  }

  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Ignoring SIGXFSZ makes an oversized write fail with an error instead of ending the process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    Result<void> stored = c.store();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_FALSE(stored.ok()) << c.what;
    // The message names the final path, not the temporary file the bytes were going into.
    EXPECT_EQ(stored.error().message, "write kept.json: file too large") << c.what;
    EXPECT_EQ(ReadWhole("kept.json"), "earlier") << c.what;
    EXPECT_EQ(Names(), std::set<std::string>{"kept.json"}) << c.what;
  }
  std::signal(SIGXFSZ, old_handler);
}

// A PendingFile dropped without Commit removes its temporary file. After the move, only the
// moved-to object cleans up, at the end of the block.
TEST_F(FileStoreTest, PendingFileWithoutCommitLeavesNoTrace) {
  WriteWhole("kept.json", "earlier");
  for (const StoreWay& way : kStoreWays) {
    SCOPED_TRACE(way.name);
    {
      Result<PendingFile> pending = PendingFile::Create("kept.json", 0666, way.options);
      ASSERT_TRUE(pending.ok());
      ASSERT_TRUE(pending->Write("half a bo").ok());
      std::set<std::string> names = Names();
      names.erase("kept.json");
      if (way.options.anonymous_temp_files) {
        EXPECT_TRUE(pending->anonymous());
        EXPECT_TRUE(names.empty()) << "an anonymous file has no name to see";
      } else {
        // A named temporary file shows up as exactly one extra entry, and IsTempFileName
        // recognises it.
        ASSERT_EQ(names.size(), 1u) << "the named file sits beside the final one";
        EXPECT_TRUE(IsTempFileName(*names.begin())) << *names.begin();
      }
      PendingFile moved = std::move(*pending);
      ASSERT_TRUE(moved.Write("dy").ok());
    }
    EXPECT_EQ(ReadWhole("kept.json"), "earlier");
    EXPECT_EQ(Names(), std::set<std::string>{"kept.json"});
  }

  Result<PendingFile> pending = PendingFile::Create("kept.json", 0666);
  ASSERT_TRUE(pending.ok());
  ASSERT_TRUE(pending->Write("whole").ok());
  ASSERT_TRUE(pending->Commit(StoreMode::kReplace).ok());
  // After a successful commit, the same PendingFile cannot commit again.
  EXPECT_FALSE(pending->Commit(StoreMode::kReplace).ok()) << "a second commit has nothing to put in place";
  EXPECT_EQ(ReadWhole("kept.json"), "whole");
}

// Four writers race to save one name without replacing, ten times per way. Exactly one must
// succeed and the other three get file_exists. The surviving body must be one writer's 128 KiB,
// all a single letter.
TEST_F(FileStoreTest, ConcurrentNoReplaceSavesOfOneNameLetExactlyOneWin) {
  constexpr int kWriters = 4;
  constexpr std::size_t kSize = 128 * 1024;
  for (const StoreWay& way : kStoreWays) {
    SCOPED_TRACE(way.name);
    for (int round = 0; round < 10; ++round) {
      std::atomic<int> stored{0};
      std::atomic<int> refused{0};
      std::vector<std::thread> threads;
      for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
          Result<void> saved = StoreBytes("name.png", std::string(kSize, static_cast<char>('a' + w)), 0666,
                                          StoreMode::kNoReplace, way.options);
          if (saved.ok()) ++stored;
          else if (saved.error().code == std::errc::file_exists) ++refused;
        });
      }
      for (auto& thread : threads) thread.join();
      EXPECT_EQ(stored, 1);
      EXPECT_EQ(refused, kWriters - 1);
      const std::string body = ReadWhole("name.png");
      ASSERT_EQ(body.size(), kSize);
      EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
      EXPECT_EQ(Names(), std::set<std::string>{"name.png"});
      fs::remove("name.png");
    }
  }
}

// While four threads replace the same file, the main thread keeps reading it until they finish or
// 10000 reads are done. Every non-empty read must be one writer's full 256 KiB of a single letter.
TEST_F(FileStoreTest, ConcurrentWritersLeaveOneWholeBody) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  constexpr std::size_t kSize = 256 * 1024;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string body(kSize, static_cast<char>('a' + w));
      for (int round = 0; round < kRounds; ++round) {
        if (!StoreBytes("shared.bin", body, 0666, StoreMode::kReplace).ok()) ++failures;
      }
      --writers_left;
    });
  }
  int mixed_reads = 0;
  for (int reads = 0; reads < 10000 && writers_left > 0; ++reads) {
    std::string seen = ReadWhole("shared.bin");
    if (seen.empty()) continue;  // not stored yet
    if (seen.size() != kSize || seen.find_first_not_of(seen[0]) != std::string::npos) ++mixed_reads;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mixed_reads, 0);
  std::string last = ReadWhole("shared.bin");
  ASSERT_EQ(last.size(), kSize);
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
  EXPECT_EQ(Names(), std::set<std::string>{"shared.bin"});
}

TEST_F(FileStoreTest, SaveUploadFromMemoryMakesParentsWith0750) {
  UploadRecord record = InMemory("hello");
  ASSERT_TRUE(SaveUpload(record, "download/files/img/202501/1.png").ok());
  EXPECT_EQ(ReadWhole("download/files/img/202501/1.png"), "hello");
  EXPECT_EQ(ModeOf("download/files/img/202501/1.png"), 0666 & ~kTestUmask);
  for (const char* folder : {"download", "download/files", "download/files/img", "download/files/img/202501"}) {
    // Each parent folder gets 0750 minus the umask; 0750 & ~027 leaves 0750 unchanged.
    EXPECT_EQ(ModeOf(folder), 0750 & ~kTestUmask) << folder;
  }

  UploadRecord empty = InMemory("");
  // An empty upload still creates the file, replacing the earlier body with nothing.
  ASSERT_TRUE(SaveUpload(empty, "download/files/img/202501/1.png").ok());
  EXPECT_TRUE(fs::exists("download/files/img/202501/1.png"));
  EXPECT_EQ(ReadWhole("download/files/img/202501/1.png"), "");

  ASSERT_TRUE(SaveUpload(record, "bare.png").ok()) << "no folder part: the working directory";
  EXPECT_EQ(ReadWhole("bare.png"), "hello");
}

// This runs for both an anonymous and a named upload file. An equal inode shows the upload was
// hard-linked into place rather than copied. A replacing link keeps the existing file's 0604 mode,
// and the same record can be saved twice over one name.
TEST_F(FileStoreTest, SaveUploadLinksATemporaryFileOnTheSameFileSystem) {
  const std::string content = "content of a large upload";
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous upload file" : "named upload file");
    fs::create_directory("tmp");
    fs::create_directory("w");
    WriteWhole("w/existing.png", "old", 0604);
    WriteWhole("w/taken.png", "old");
    {
      UploadRecord record = InNewTempFile("tmp", content, anonymous);
      ASSERT_TRUE(record.InTempFile());
      EXPECT_EQ(record.file.path().empty(), anonymous);
      struct stat upload {};
      ASSERT_EQ(::fstat(record.file.fd(), &upload), 0);
      // A link never replaces: the taken name stays as it was.
      Result<void> refused = SaveUpload(record, "w/taken.png", StoreMode::kNoReplace);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message, "open w/taken.png: file exists");
      struct Case {
        const char* destination;
        StoreMode mode;
      };
      for (const Case& c : {Case{"w/up/202501/x.png", StoreMode::kNoReplace}, Case{"w/existing.png", StoreMode::kReplace},
                            Case{"w/existing.png", StoreMode::kReplace}}) {
        ASSERT_TRUE(SaveUpload(record, c.destination, c.mode).ok()) << c.destination;
        EXPECT_EQ(InodeOf(c.destination), upload.st_ino) << c.destination << " shares the upload's storage";
      }
      EXPECT_EQ(ModeOf("w/existing.png"), 0604u);
    }  // the request ends and its temporary file goes
    // Once the record is destroyed its temporary file is gone, but the linked names keep the
    // content.
    EXPECT_TRUE(fs::is_empty("tmp"));
    EXPECT_EQ(ReadWhole("w/up/202501/x.png"), content);
    EXPECT_EQ(ReadWhole("w/existing.png"), content);
    EXPECT_EQ(ReadWhole("w/taken.png"), "old");
    EXPECT_EQ(Names("w/up/202501"), std::set<std::string>{"x.png"});
    EXPECT_EQ(Names("w"), (std::set<std::string>{"existing.png", "taken.png", "up"}));
    fs::remove_all("tmp");
    fs::remove_all("w");
  }
}

TEST_F(FileStoreTest, ATakenGeneratedNameIsDrawnAgainWithoutWritingTheContentAgain) {
  const std::string content = "an image body";
  struct Case {
    std::string name;
    std::function<UploadRecord()> record;
    StoreOptions options;
    bool shares_the_upload_file;
  };
  std::vector<Case> cases;
  for (const StoreWay& way : kStoreWays) cases.push_back({std::string("in memory, ") + way.name, [&] { return InMemory(content); }, way.options, false});
  cases.push_back({"anonymous upload file", [&] { return InNewTempFile("tmp", content, true); }, {}, true});
  cases.push_back({"named upload file", [&] { return InNewTempFile("tmp", content, false); }, {}, true});
  const fs::path foreign = ForeignFile(content);
  if (!foreign.empty()) cases.push_back({"upload file on another file system", [&] { return InTempFile(foreign); }, {}, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory("tmp");
    fs::create_directory("w");
    WriteWhole("w/1.png", "first");
    WriteWhole("w/2.png", "second");
    {
      UploadRecord record = c.record();
      struct stat upload {};
      if (c.shares_the_upload_file) ASSERT_EQ(::fstat(record.file.fd(), &upload), 0);
      int drawn = 0;
      // Each call bumps drawn and returns the next name, "2.png" and then "3.png". Starting from
      // the taken "1.png", the call tries "2.png", also taken, and stores under "3.png" after two
      // draws.
      auto next = [&] { return std::to_string(++drawn + 1) + ".png"; };
      Result<std::string> saved = SaveUploadUnderFreeName(record, "w/", "1.png", next, 64, c.options);
      ASSERT_TRUE(saved.ok()) << saved.error().message;
      EXPECT_EQ(*saved, "3.png");
      EXPECT_EQ(drawn, 2);
      EXPECT_EQ(ReadWhole("w/3.png"), content);
      EXPECT_EQ(ModeOf("w/3.png"), 0666 & ~kTestUmask);
      if (c.shares_the_upload_file) EXPECT_EQ(InodeOf("w/3.png"), upload.st_ino) << "linked, not copied";

      // Out of names: the last one tried is reported, and nothing is left behind.
      drawn = 0;
      // With a limit of 2, only "1.png" and "2.png" are tried. The error names the last one.
      Result<std::string> refused = SaveUploadUnderFreeName(record, "w/", "1.png", next, 2, c.options);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message, "open w/2.png: file exists");
    }
    EXPECT_EQ(ReadWhole("w/1.png"), "first");
    EXPECT_EQ(ReadWhole("w/2.png"), "second");
    EXPECT_EQ(Names("w"), (std::set<std::string>{"1.png", "2.png", "3.png"})) << "no temporary name is left";
    fs::remove_all("tmp");
    fs::remove_all("w");
  }
}

TEST_F(FileStoreTest, SaveUploadCopiesATemporaryFileFromAnotherFileSystem) {
  // The body is just over 3 MiB of varied bytes. A link count of 1 shows it was copied across file
  // systems rather than linked.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  fs::path foreign = ForeignFile(content);
  if (foreign.empty()) GTEST_SKIP() << "no second file system at /dev/shm";

  ASSERT_TRUE(SaveUpload(InTempFile(foreign), "copied/x.bin").ok());
  EXPECT_EQ(fs::hard_link_count("copied/x.bin"), 1u);
  EXPECT_EQ(ReadWhole("copied/x.bin"), content);
  EXPECT_EQ(ModeOf("copied/x.bin"), 0666 & ~kTestUmask);
}

TEST_F(FileStoreTest, PendingFileCopiesFromAnOffsetToTheEnd) {
  WriteWhole("source", "skip|rest of the source");
  int source = ::open("source", O_RDONLY);
  ASSERT_GE(source, 0);
  ASSERT_EQ(::lseek(source, 2, SEEK_SET), 2);
  Result<PendingFile> pending = PendingFile::Create("copy", 0644);
  ASSERT_TRUE(pending.ok());
  ASSERT_TRUE(pending->Write("head|").ok());
  // "skip|" is 5 bytes, so the copy starts at offset 5 of the source and runs to its end, whatever
  // the descriptor's own position. Appended after "head|", this gives "head|rest of the source".
  Result<void> copied = pending->CopyFrom(source, 5, "source");
  EXPECT_EQ(::lseek(source, 0, SEEK_CUR), 2) << "the source's own position stays";
  ::close(source);
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  ASSERT_TRUE(pending->Commit(StoreMode::kNoReplace).ok());
  EXPECT_EQ(ReadWhole("copy"), "head|rest of the source");
}

// A parent that is a plain file stops folder creation with a "mkdir" error. For "folder/", the
// folder exists when the open fails on the trailing slash, which is why it appears in the final
// listing.
TEST_F(FileStoreTest, SaveUploadFailuresCreateNothingTheyNeedNot) {
  WriteWhole("file", "x");
  struct Case {
    UploadRecord record;
    std::string destination;
    std::string message;
  };
  Case cases[] = {
      {InMemory("m"), "file/sub/x.png", "mkdir file: not a directory"},
      {InMemory("m"), "folder/", "open folder/: is a directory"},
  };
  for (const Case& c : cases) {
    Result<void> saved = SaveUpload(c.record, c.destination);
    ASSERT_FALSE(saved.ok()) << c.destination;
    EXPECT_EQ(saved.error().message, c.message);
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"file", "folder"}));
}

}  // namespace
}  // namespace depot
