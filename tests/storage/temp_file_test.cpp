/*
 * Checks the temporary upload files: the hidden name pattern and the check that recognises it,
 * anonymous and named creation, linking an anonymous file into place without replacing an existing
 * name, and the sweep of files left by writers that are gone. Each fixture test gets its own
 * folder from mkdtemp, removed at teardown. A forked child that exits without running destructors
 * stands for a writer killed mid-upload.
 */
#include "storage/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace depot {
namespace {

namespace fs = std::filesystem;

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array; folder_ then
    // takes the name it chose.
    char pattern[] = "/tmp/depot-tempfile-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    // Only file names are kept, so the sets compare directly with expected names.
    for (const auto& entry : fs::directory_iterator(folder_)) names.insert(entry.path().filename());
    return names;
  }
  void Touch(const std::string& name) const { std::ofstream(fs::path(folder_) / name) << "x"; }

  std::string folder_;
};

TEST(TempFileNameTest, ThePatternIsRecognisedAndNothingElse) {
  struct Case {
    std::string name;
    bool temporary;
  };
  // Per these cases, a recognised name is hidden, has a name before ".depot-", and ends in two
  // digit groups and six letters or digits, or in the six alone. Not being hidden, having five or
  // seven characters at the end, punctuation there, or a non-digit in a group all reject it.
  const Case cases[] = {
      {TempFileName("photo.png"), true},
      {TempFileName(""), true},
      {TempFileName(std::string(300, 'n')), true},
      {".photo.png.depot-1234-98765-AbC123", true},
      {".photo.png.depot-AbC123", true},  // the pattern of earlier versions, without the writer
      {".a.depot-b.depot-1-2-zzzzzz", true},
      {"photo.png", false},
      {"photo.png.depot-1234-98765-AbC123", false},  // not hidden: an ordinary stored name
      {".photo.png.depot-1234-98765-AbC12", false},
      {".photo.png.depot-1234-98765-AbC12!", false},
      {".photo.png.depot-1234-AbC123x", false},
      {".photo.png.depot-12x4-98765-AbC123", false},
      {".depot-AbC123", false},
      {".photo.png.depot-", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTempFileName(c.name), c.temporary) << c.name;
  // Even a 300-byte original gives a name that fits in 255 bytes.
  EXPECT_LE(TempFileName(std::string(300, 'n')).size(), 255u);
  // Two calls with the same original differ, so each name has a part drawn per call.
  EXPECT_NE(TempFileName("a"), TempFileName("a"));
}

TEST_F(TempFileTest, AnonymousFilesHaveNoNameAndNamedOnesGoWithTheirOwner) {
  {
    // With the default last argument the file is anonymous: its path is empty and the folder stays
    // empty even after a write.
    Result<TempFile> anonymous = TempFile::Create(folder_, "upload");
    ASSERT_TRUE(anonymous.ok()) << anonymous.error().code.message();
    EXPECT_TRUE(anonymous->path().empty());
    ASSERT_EQ(::write(anonymous->fd(), "abc", 3), 3);
    EXPECT_TRUE(Names().empty());

    Result<TempFile> named = TempFile::Create(folder_, "upload", false);
    ASSERT_TRUE(named.ok());
    ASSERT_EQ(Names().size(), 1u);
    const std::string name = *Names().begin();
    EXPECT_TRUE(IsTempFileName(name)) << name;
    EXPECT_EQ(named->path(), folder_ + "/" + name);
    // The name stays after the move, so the emptied object does not remove it; both objects end
    // with this block, after which the name is gone.
    TempFile moved = std::move(*named);
    EXPECT_EQ(Names().size(), 1u) << "a move hands the name on";
  }
  EXPECT_TRUE(Names().empty());

  Result<TempFile> missing = TempFile::Create(folder_ + "/missing", "upload");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(TempFileTest, AnonymousFileCanBeLinkedIntoPlaceButNeverOverAName) {
  Result<TempFile> file = TempFile::Create(folder_, "upload");
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(::write(file->fd(), "body", 4), 4);
  const int dir = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  Touch("taken");
  // LinkOpenFile returns an errno value: EEXIST when the target name exists, which it leaves
  // alone, and 0 once linked.
  EXPECT_EQ(LinkOpenFile(file->fd(), file->path(), dir, "taken"), EEXIST);
  EXPECT_EQ(LinkOpenFile(file->fd(), file->path(), dir, "stored"), 0);
  ::close(dir);
  // Assigning an empty object releases the open file, yet the content stays readable through the
  // linked name.
  file = TempFile();
  std::ifstream in(fs::path(folder_) / "stored");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "body");
}

// A child that makes a named temporary file and dies without removing it, as under kill -9.
std::string LeaveFileOfDeadWriter(const std::string& folder) {
  // The child's memory is its own, so its path comes back through a pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    Result<TempFile> file = TempFile::Create(folder, "upload", false);
    const std::string path = file.ok() ? file->path() : std::string();
    ssize_t ignored = ::write(pipe_fds[1], path.data(), path.size());
    (void)ignored;
    ::_exit(0);  // no destructor runs
  }
  ::close(pipe_fds[1]);
  char buffer[512];
  const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  // Only the file name is returned, matching Names(); it is empty if the pipe, the creation or the
  // read failed.
  return n > 0 ? fs::path(std::string(buffer, static_cast<std::size_t>(n))).filename().string() : std::string();
}

TEST_F(TempFileTest, StaleFilesOfGoneWritersAreRemovedAndNothingElse) {
  const std::string dead = LeaveFileOfDeadWriter(folder_);
  ASSERT_FALSE(dead.empty());
  Result<TempFile> live = TempFile::Create(folder_, "upload", false);
  ASSERT_TRUE(live.ok());
  const std::string pid = std::to_string(::getpid());
  // This process's number with another start time: the number was handed on since.
  const std::string reused = ".upload.depot-" + pid + "-1-AbC123";
  Touch(reused);
  // A writer this process cannot see (another process namespace) still holds its lock.
  const std::string locked = ".upload.depot-999999999-1-AbC123";
  Touch(locked);
  const int lock_holder = ::open((folder_ + "/" + locked).c_str(), O_RDONLY | O_CLOEXEC);
  // The lock stays held through the sweep, which therefore must keep this file; the descriptor is
  // closed only after the checks.
  ASSERT_EQ(::flock(lock_holder, LOCK_EX | LOCK_NB), 0);
  const std::set<std::string> kept = {
      fs::path(live->path()).filename(), locked, "notes.txt", ".photo.png.depot-AbC123", ".dir.depot-1-1-AbC123"};
  Touch("notes.txt");
  Touch(".photo.png.depot-AbC123");  // earlier versions' pattern names no writer to check
  fs::create_directory(fs::path(folder_) / ".dir.depot-1-1-AbC123");

  // Exactly two go: the dead child's file and the file with the reused number. Plain files, the
  // older pattern and folders are left.
  EXPECT_EQ(RemoveStaleTempFiles(folder_), 2);
  EXPECT_EQ(Names(), kept);
  ::close(lock_holder);
  // A folder that does not exist counts as nothing removed.
  EXPECT_EQ(RemoveStaleTempFiles(folder_ + "/missing"), 0);
}

}  // namespace
}  // namespace depot
