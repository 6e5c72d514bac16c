/*
 * Checks the folder helpers in a scratch working directory that holds a folder, a symlink to it
 * and a regular file. The tests cover whether a path names a reachable directory, making one level
 * along with its error text, the line CreateDir prints per attempt, and the level-by-level walk of
 * CreateDirMore and its prefix list. Console output is caught at file descriptor 1, so writes by
 * any means are seen. Permission checks run in a forked child that gives up root, because root
 * ignores permission bits. Googletest builds the fixture anew for each test, so a case may rely on
 * earlier cases in its own test but never on another test.
 */
#include "storage/storage_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/scratch_folder.h"

namespace depot {
namespace {

namespace fs = std::filesystem;

// Every test runs in a fresh folder that is also the working directory, since the walk of
// CreateDirMore always starts there.
class StorageFoldersTest : public ::testing::Test {
 protected:
  // Order matters: the mode is set while the scratch path is still absolute, and the fixture
  // entries below are relative names, so they land in the scratch folder only after it has become
  // the working directory.
  void SetUp() override {
    ::chmod(scratch_.path().c_str(), 0755);  // reachable by the unprivileged child below
    scratch_.EnterAsWorkingDirectory();
    fs::create_directory("dir");
    // The link target is relative to the link's own folder, so it resolves to ./dir; the cases
    // below use it to show that links to folders count as folders.
    fs::create_directory_symlink("dir", "link_to_dir");
    std::ofstream("file") << "x";
  }

  testing::ScratchFolder scratch_{"folders"};
};

// What `body` writes to standard output, taken from file descriptor 1 itself.
std::string CaptureStdout(const std::function<void()>& body) {
  // Flushes stdio first so text buffered before the capture is not caught in the sink.
  std::fflush(stdout);
  FILE* sink = std::tmpfile();
  // A duplicate of the real standard output is kept so it can be put back on descriptor 1 after
  // the body.
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(sink), STDOUT_FILENO);
  body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string captured;
  // Descriptor 1 and the sink share one file offset, which the body's writes left at the end, so
  // reading must start again from the beginning.
  std::rewind(sink);
  for (int c; (c = std::fgetc(sink)) != EOF;) captured.push_back(static_cast<char>(c));
  std::fclose(sink);
  return captured;
}

// Runs `probe` in a child process without root's rights, so that permission bits bind; gives
// its exit status.
int InUnprivilegedChild(const std::function<int()>& probe) {
  // The child runs the probe and reports its int result as the exit status; 100 is reserved for
  // failing to drop rights.
  pid_t child = ::fork();
  if (child == 0) {
    // The group must be changed before the user, because once the user is no longer root the
    // process may not change its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(probe());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which matches no expected status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StorageFoldersTest, IsDirExistAnswersOnlyForDirectories) {
  struct Case {
    std::string path;
    bool expected;
  };
  // A trailing slash and a symlink still count as folders. An empty path is false, and so is the
  // 9-byte path with an embedded NUL, so the whole string counts and it is not cut to "dir".
  const Case cases[] = {
      {"dir", true},
      {"dir/", true},
      {"link_to_dir", true},
      {".", true},
      {"file", false},
      {"missing", false},
      {"file/inner", false},
      {"", false},
      {std::string("dir\0/file", 9), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDirExist(c.path), c.expected) << c.path;
}

TEST_F(StorageFoldersTest, IsDirExistIsFalseBehindAFolderWithoutSearchPermission) {
  fs::create_directories("locked/inner");
  fs::create_directories("open/inner");
  // The folder keeps read bits but loses every execute (search) bit, so names inside it cannot be
  // looked up even though it can be listed.
  fs::permissions("locked", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  int status = InUnprivilegedChild([] {
    // The two checks are packed into separate bits: 1 if the open path is seen, 2 if the locked
    // one is not. Only 3 proves both at once, and 100 would mean the rights could not be dropped.
    return (IsDirExist("open/inner") ? 1 : 0) | (IsDirExist("locked/inner") ? 0 : 2);
  });
  EXPECT_EQ(status, 3) << "1: reachable folder seen, 2: folder behind the locked one not seen";
}

TEST_F(StorageFoldersTest, MakeOneDirMakesOneLevelWithMode0777BeforeTheUmask) {
  // With umask 022, mode 0777 becomes 0777 & ~022 = 0755, the value checked below. The umask is
  // restored at once so later tests run with the old mask.
  mode_t previous = ::umask(022);
  Result<void> made = MakeOneDir("new/");
  ::umask(previous);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(fs::status("new").permissions(), static_cast<fs::perms>(0755));

  struct Case {
    std::string path;
    std::string message;
  };
  // Each message has the form "mkdir <path>: <error text>". In the NUL case the full 29-byte text
  // keeps the bytes past the NUL.
  const Case failures[] = {
      {"missing/x", "mkdir missing/x: no such file or directory"},
      {"dir", "mkdir dir: file exists"},
      {"file/x", "mkdir file/x: not a directory"},
      {std::string("nul\0x", 5), std::string("mkdir nul\0x: invalid argument", 29)},
  };
  for (const Case& c : failures) {
    Result<void> result = MakeOneDir(c.path);
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_FALSE(fs::exists("nul")) << "the path was cut at its NUL byte";
}

TEST_F(StorageFoldersTest, CreateDirPrintsOneLinePerAttempt) {
  struct Case {
    std::string path;
    bool expected;
    std::string output;
  };
  // "fresh" appears twice: the first attempt makes it and prints success, and the second finds it
  // and prints nothing. Existing folders and links return true silently, and failures print the
  // error in brackets and return false.
  const Case cases[] = {
      {"dir", true, ""},
      {"link_to_dir", true, ""},
      {"fresh", true, "mkdir success!\n"},
      {"fresh", true, ""},
      {"missing/x", false, "mkdir falied[mkdir missing/x: no such file or directory]\n"},
      {"file", false, "mkdir falied[mkdir file: file exists]\n"},
  };
  for (const Case& c : cases) {
    bool result = false;
    EXPECT_EQ(CaptureStdout([&] { result = CreateDir(c.path); }), c.output) << c.path;
    EXPECT_EQ(result, c.expected) << c.path;
  }
  EXPECT_TRUE(IsDirExist("fresh"));
}

// The expected lists show the walk: leading and trailing dots are dropped, "./" is put in front,
// and a prefix is cut before each slash, with the whole path last. For example, "../up/" becomes
// "/up/", which gives "./" at the first slash, ".//up" at the second, and ".//up/" as the whole.
TEST(CreateDirMorePrefixes, WalksEveryLevelFromTheWorkingDirectory) {
  struct Case {
    std::string path;
    std::vector<std::string> prefixes;
  };
  const Case cases[] = {
      {"./download/files/img/202501/",
       {"./", ".//download", ".//download/files", ".//download/files/img", ".//download/files/img/202501",
        ".//download/files/img/202501/"}},
      {"download/x", {"./download", "./download/x"}},
      {"/srv/pics/202501/", {"./", ".//srv", ".//srv/pics", ".//srv/pics/202501", ".//srv/pics/202501/"}},
      {"../up/", {"./", ".//up", ".//up/"}},
      {"a//b.", {"./a", "./a/", "./a//b"}},
      {"a.b/c.d", {"./a.b", "./a.b/c.d"}},
      {"", {"./"}},
      {"...", {"./"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CreateDirMorePrefixes(c.path), c.prefixes) << c.path;
}

TEST_F(StorageFoldersTest, CreateDirMoreMakesEachMissingLevelOnce) {
  bool result = false;
  std::string first = CaptureStdout([&] { result = CreateDirMore("./download/files/img/202501/"); });
  // Four successes come from download, files, img and 202501. The "./" prefix and the
  // trailing-slash prefix name folders that already exist, so they print nothing.
  EXPECT_EQ(first, "mkdir success!\nmkdir success!\nmkdir success!\nmkdir success!\n");
  EXPECT_TRUE(result);
  EXPECT_TRUE(IsDirExist("download/files/img/202501"));

  std::string again = CaptureStdout([&] { result = CreateDirMore("./download/files/img/202501/"); });
  EXPECT_EQ(again, "");
  EXPECT_TRUE(result);
}

// A leading slash turns into ".//" in the walk, so the folder is made below the working directory.
// The process id keeps the name unused, and the last check shows that nothing appeared at the
// root.
TEST_F(StorageFoldersTest, CreateDirMoreMakesAbsolutePathsBelowTheWorkingDirectory) {
  const std::string absolute = "/depot-storage-test-" + std::to_string(::getpid());
  ASSERT_FALSE(fs::exists(absolute));
  bool result = false;
  std::string output = CaptureStdout([&] { result = CreateDirMore(absolute + "/pics/"); });
  EXPECT_TRUE(result);
  EXPECT_EQ(output, "mkdir success!\nmkdir success!\n");
  EXPECT_TRUE(IsDirExist("." + absolute + "/pics"));
  EXPECT_FALSE(fs::exists(absolute));
}

// ".." loses its dots and becomes "./", which exists, so the result is true with no output. In the
// file case "./" passes silently, "./file" exists as a file, and every deeper prefix is not a
// directory. In the last case a 300-byte name is longer than one path component may be, so the
// folder before it is made but the call returns false.
TEST_F(StorageFoldersTest, CreateDirMoreGoesOnAfterFailuresAndGivesTheLastResult) {
  struct Case {
    std::string path;
    bool expected;
    std::string output;
  };
  const Case cases[] = {
      {"", true, ""},
      {"..", true, ""},
      // A regular file blocks one level; every deeper level then fails, the last one twice.
      {"file/a/b/", false,
       "mkdir falied[mkdir ./file: file exists]\n"
       "mkdir falied[mkdir ./file/a: not a directory]\n"
       "mkdir falied[mkdir ./file/a/b: not a directory]\n"
       "mkdir falied[mkdir ./file/a/b/: not a directory]\n"},
      // Earlier levels made, the last one refused.
      {"made/" + std::string(300, 'n'), false,
       "mkdir success!\nmkdir falied[mkdir ./made/" + std::string(300, 'n') + ": file name too long]\n"},
  };
  for (const Case& c : cases) {
    // Starting from the opposite of the expected value keeps a call that never assigns from
    // passing.
    bool result = !c.expected;
    EXPECT_EQ(CaptureStdout([&] { result = CreateDirMore(c.path); }), c.output) << c.path;
    EXPECT_EQ(result, c.expected) << c.path;
  }
}

}  // namespace
}  // namespace depot
