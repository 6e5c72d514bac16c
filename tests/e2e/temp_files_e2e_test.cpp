// Temporary files end to end: never visible under /download/, never left in $TMPDIR, not even
// by a process killed in the middle of an upload.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "storage/temp_file.h"
#include "support/http_client.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"

namespace depot::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// A named temporary file whose writer died without removing it, as a killed depot leaves one
// where the file system refuses anonymous files.
void LeaveFileOfDeadWriter(const fs::path& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    Result<TempFile> file = TempFile::Create(folder, "upload", false);
    ::_exit(file.ok() ? 0 : 1);  // no destructor runs
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class TempFilesTest : public ::testing::Test {
 protected:
  ServerOptions Options() const {
    ServerOptions options;
    options.mode = "debug";
    options.env["TMPDIR"] = temp_.string();
    return options;
  }
  testing::ScratchFolder scratch_{"own-tmpdir"};
  const fs::path temp_ = scratch_.path();
};

TEST_F(TempFilesTest, KillDuringAnUploadThenARestartLeavesNothingBehind) {
  {
    ServerProcess killed(Options());
    const std::string body = MultipartBody({{"file", std::string(40 << 20, 'x'), "big.png"}});
    TestConnection upload(killed.port());
    upload.Send("POST /upload_img HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                std::string(kTestBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    upload.Send(std::string_view(body).substr(0, 8 << 20));
    // The part has outgrown what is kept in memory: depot holds it in $TMPDIR, without a name.
    for (int wait = 0; wait < 500 && killed.OpenFilesIn(temp_) == 0; ++wait)
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(killed.OpenFilesIn(temp_), 1);
    EXPECT_TRUE(fs::is_empty(temp_));

    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    ::waitpid(killed.pid(), nullptr, 0);
    EXPECT_TRUE(fs::is_empty(temp_)) << "an anonymous file goes with its process";
    if (fs::exists(killed.dir() / "download")) {
      for (const std::string& name : Names(killed.dir() / "download")) EXPECT_FALSE(IsTempFileName(name)) << name;
    }
  }

  // Where anonymous files are refused, a killed writer leaves a name; the next start removes it
  // and nothing that is not its own.
  LeaveFileOfDeadWriter(temp_);
  WriteFile(temp_ / "someone-elses.tmp", "kept");
  ASSERT_EQ(Names(temp_).size(), 2u);
  ServerProcess restarted(Options());
  EXPECT_TRUE(restarted.WaitForStdout("removed 1 stale temporary files from " + temp_.string()));
  EXPECT_EQ(Names(temp_), std::set<std::string>{"someone-elses.tmp"});

  HttpResponse stored = PostForm(restarted.port(), "/upload_img", {{"file", std::string(3 << 20, 'y'), "big.png"}});
  EXPECT_EQ(stored.status, 200);
  EXPECT_NE(stored.body.find("\"code\":0"), std::string::npos) << stored.body;
  for (const std::string& name : Names(restarted.dir() / "download")) EXPECT_FALSE(IsTempFileName(name)) << name;
  EXPECT_EQ(Names(temp_), std::set<std::string>{"someone-elses.tmp"});
}

TEST_F(TempFilesTest, NamesOfTheTemporaryPatternAreMissingFromTheDownloadTree) {
  ServerProcess server(Options());
  const fs::path files = server.dir() / "download/files";
  WriteFile(files / "x.png", "whole");
  const std::string hidden[] = {".x.png.depot-1234-98765-AbC123", ".x.png.depot-AbC123"};
  for (const std::string& name : hidden) WriteFile(files / name, "half");
  EXPECT_EQ(Fetch(server.port(), "GET", "/download/files/x.png").status, 200);
  for (const std::string& name : hidden) {
    for (const char* method : {"GET", "HEAD"}) {
      HttpResponse response = Fetch(server.port(), method, "/download/files/" + name, {{"Range", "bytes=0-1"}});
      EXPECT_EQ(response.status, 404) << method << " " << name;
      EXPECT_EQ(response.body, "") << name;
    }
    // Percent-escaped or reached through "..", it is the same name.
    EXPECT_EQ(Fetch(server.port(), "GET", "/download/files/img/../%2E" + name.substr(1)).status, 404) << name;
  }
}

}  // namespace
}  // namespace depot::testing
