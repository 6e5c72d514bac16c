/*
 * Starts the depot binary as a child process in a scratch folder and watches it from outside. The
 * constructor picks a loopback port, writes conf/app.ini unless told not to, forks with Spawn, and
 * polls the port until the child accepts connections or exits. Output goes to stdout.txt and
 * stderr.txt in the folder and is read back on demand; the destructor kills and reaps a child
 * whose pid is still held. RunToExit instead runs a one-shot child and collects its exit status
 * and output.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace depot::testing {
namespace fs = std::filesystem;

// The kernel picks the port and the socket is closed again, so the server can be told to listen
// there.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<fs::path> FilesBelow(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // Stops at the first error and returns the files found so far; directories are not listed.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  return files;
}

void WriteFile(const fs::path& path, const std::string& content) {
  // Parent directories are made first, e.g. conf/ for conf/app.ini.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {

// `out_fd`: where standard output goes instead of stdout.txt, when not -1.
// `open_files`: the descriptor limit, when not 0.
pid_t Spawn(const fs::path& dir, const std::map<std::string, std::string>& env, int out_fd = -1,
            unsigned open_files = 0) {
  pid_t pid = ::fork();
  // The parent returns with the child's pid, or -1 when fork fails; everything below runs only in
  // the child.
  if (pid != 0) return pid;
  if (open_files != 0) {
    const rlimit limit{open_files, open_files};
    // The child leaves through _exit(127), so atexit handlers and stdio buffers copied from the
    // parent do not run a second time.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
  }
  if (::chdir(dir.c_str()) != 0) ::_exit(127);
  // Opened after chdir, so the files land in dir, where Stdout and Stderr read them.
  int out = out_fd != -1 ? out_fd : ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::unsetenv("DEPOT_MODE");
  // DEPOT_MODE was cleared just above, so a value inherited from the test environment reaches the
  // child only when env sets it.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  ::execl(DEPOT_BINARY, DEPOT_BINARY, static_cast<char*>(nullptr));
  ::_exit(127);
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Only a successful connect counts; a refused connection means the server is not listening yet.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ServerProcess::ServerProcess(ServerOptions options) : dir_("server") {
  port_ = FreePort();
  if (options.write_settings) {
    std::string settings = options.settings;
    // A given settings string is written as it stands; otherwise a minimal [app] section names the
    // chosen port and ApiUrl, followed by app_lines.
    if (settings.empty())
      settings = "[app]\nHttpPort = " + std::to_string(port_) + "\nApiUrl = " + options.api_url + "\n" +
                 options.app_lines;
    WriteFile(dir() / "conf/app.ini", settings);
  }
  auto env = options.env;
  env["DEPOT_MODE"] = options.mode;
  int pipe_ends[2] = {-1, -1};
  // With stdout_to_unread_pipe the child writes into a pipe that nobody reads, so its output can
  // fill the pipe and block the child.
  if (options.stdout_to_unread_pipe && ::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = Spawn(dir(), env, pipe_ends[1], options.open_files);
  // The parent closes its write end so that only the child holds one; the read end stays open
  // until destruction.
  if (pipe_ends[1] != -1) ::close(pipe_ends[1]);
  unread_pipe_ = pipe_ends[0];
  // Up to 500 tries 10 ms apart, about 5 s, giving up early once the child has exited; stderr then
  // goes into the error.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (CanConnect(port_)) return;
    if (!running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("depot did not start; stderr: " + Stderr());
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (unread_pipe_ != -1) ::close(unread_pipe_);
}

std::string ServerProcess::Stdout() const { return ReadFile(dir() / "stdout.txt"); }
std::string ServerProcess::Stderr() const { return ReadFile(dir() / "stderr.txt"); }

bool ServerProcess::WaitForStdout(const std::string& text, int timeout_ms) const {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int ServerProcess::OpenFilesIn(const fs::path& folder) const {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
    std::error_code unreadable;
    // An anonymous file reads as "<folder>/#<inode> (deleted)".
    const fs::path target = fs::read_symlink(entry.path(), unreadable);
    // Counts only descriptors whose target sits directly in folder, not in its subfolders.
    if (!unreadable && target.parent_path() == folder) ++count;
  }
  return count;
}

bool ServerProcess::running() const {
  int status = 0;
  // waitpid with WNOHANG returns 0 only while the child is still running.
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

void ServerProcess::Signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

int ServerProcess::WaitForExit(int timeout_ms) {
  for (int waited = 0; pid_ > 0 && waited <= timeout_ms; waited += 10) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Clearing pid_ keeps the destructor from killing or waiting on a child already reaped;
      // death by a signal gives -1.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

ExitResult RunToExit(const fs::path& dir, const std::map<std::string, std::string>& env, int timeout_ms) {
  pid_t pid = Spawn(dir, env);
  ExitResult result;
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A status still -1 after the loop leads to a forced kill and reap, so the child does not
  // outlive the call.
  if (result.status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  result.out = ReadFile(dir / "stdout.txt");
  result.err = ReadFile(dir / "stderr.txt");
  return result;
}

}  // namespace depot::testing
