#pragma once
// Runs the real depot binary for end-to-end tests: a scratch working directory with its own
// conf/app.ini, a free loopback port, and standard output and error captured to files.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

namespace depot::testing {

// A TCP port on loopback that nothing listens on right now.
int FreePort();

struct ServerOptions {
  std::string mode = "release";                // DEPOT_MODE
  std::string api_url = "http://127.0.0.1";    // ApiUrl
  std::map<std::string, std::string> env;      // further environment variables
  std::string app_lines;                       // further lines of the generated [app] section
  std::string settings;                        // the whole conf/app.ini instead of the generated one
  bool write_settings = true;
  // Standard output goes into a pipe that nobody reads (instead of stdout.txt).
  bool stdout_to_unread_pipe = false;
  // The process's descriptor limit (RLIMIT_NOFILE) when not 0; the connection cap follows from it.
  unsigned open_files = 0;
};

class ServerProcess {
 public:
  // Starts depot in a fresh scratch folder and waits until it accepts connections.
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // What the process has written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits (bounded) until standard output holds `text`; gives whether it appeared.
  bool WaitForStdout(const std::string& text, int timeout_ms = 5000) const;
  bool running() const;
  // How many files the process holds open in `folder`, anonymous ones included.
  int OpenFilesIn(const std::filesystem::path& folder) const;
  void Signal(int signal) const;
  // Waits (bounded) for the process to end; gives its exit status, or -1 when it did not exit
  // normally in time.
  int WaitForExit(int timeout_ms);

 private:
  ScratchFolder dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int unread_pipe_ = -1;  // the read end of the stdout pipe, held open and never read
};

// A test suite whose tests all talk to one depot with the default options, started once for the
// suite: starting a process per test would dominate the suite's time.
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port(); }
  static inline ServerProcess* server_ = nullptr;
};

// Runs depot once in `dir` (which the caller prepared) and waits for it to exit; gives the exit
// status, with standard output and error captured. For start-up failures that end the process.
struct ExitResult {
  int status = -1;
  std::string out;
  std::string err;
};

ExitResult RunToExit(const std::filesystem::path& dir, const std::map<std::string, std::string>& env,
                     int timeout_ms = 10000);

std::string ReadFile(const std::filesystem::path& path);
// The regular files below `dir`, recursively; none when it does not exist.
std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& dir);
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace depot::testing
