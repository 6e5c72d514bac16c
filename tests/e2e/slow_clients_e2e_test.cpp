// Slow, idle and stalled clients end to end, with the time limits shortened for the test
// (DEPOT_TEST_TIME_LIMIT_MS), and the acceptor under memory and console pressure.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"

namespace depot::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kLimitMs = 1000;

// Sends `bytes` a piece at a time, `gap` apart, until they are all sent or the server closes;
// gives whether everything went out.
bool Trickle(TestConnection& connection, std::string_view bytes, std::size_t piece, milliseconds gap) {
  for (std::size_t sent = 0; sent < bytes.size(); sent += piece) {
    if (::send(connection.fd(), bytes.data() + sent, std::min(piece, bytes.size() - sent), MSG_NOSIGNAL) <= 0)
      return false;
    std::this_thread::sleep_for(gap);
  }
  return true;
}

class SlowClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("tmp");
    tmp_ = scratch_->path();
    server_ = std::make_unique<ServerProcess>(ServerOptions{
        .env = {{"DEPOT_TEST_TIME_LIMIT_MS", std::to_string(kLimitMs)}, {"TMPDIR", tmp_.string()}}});
  }
  void TearDown() override {
    server_.reset();
    scratch_.reset();
  }
  std::optional<ScratchFolder> scratch_;
  fs::path tmp_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(SlowClientsTest, AHeadTrickledInIsCutAfterTheHeadLimit) {
  TestConnection connection(server_->port());
  const auto start = Clock::now();
  std::string endless_head = "OPTIONS /slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'a');
  // A byte every 50 ms: progress, but the head as a whole takes too long.
  EXPECT_FALSE(Trickle(connection, endless_head, 1, milliseconds(50)));
  const auto cut_after = Clock::now() - start;
  EXPECT_GE(cut_after, milliseconds(kLimitMs));
  EXPECT_LT(cut_after, milliseconds(kLimitMs * 4));
  EXPECT_EQ(Fetch(server_->port(), "OPTIONS", "/").status, 204);
}

TEST_F(SlowClientsTest, AnIdleKeptAliveConnectionIsClosedAfterTheIdleLimit) {
  TestConnection connection(server_->port());
  connection.Send("OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connection.ReadResponse().status, 204);
  const auto start = Clock::now();
  EXPECT_TRUE(connection.ClosedByServer());
  EXPECT_GE(Clock::now() - start, milliseconds(kLimitMs * 9 / 10));
}

TEST_F(SlowClientsTest, AStalledUploadIsCutAndLeavesNoFile) {
  std::string body = MultipartBody({{"file", std::string(2 << 20, 'p'), "big.png", "image/png"}});
  TestConnection connection(server_->port());
  connection.Send("POST /upload_img HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                  std::string(kTestBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body.substr(0, body.size() / 2));
  const auto start = Clock::now();
  EXPECT_TRUE(connection.ClosedByServer());
  EXPECT_GE(Clock::now() - start, milliseconds(kLimitMs * 9 / 10));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(FilesBelow(server_->dir() / "download"), std::vector<fs::path>{});
  EXPECT_EQ(FilesBelow(tmp_), std::vector<fs::path>{});
}

TEST_F(SlowClientsTest, TransfersThatKeepMovingAreNeverCut) {
  std::string content(300 * 1024, 'q');
  std::string body = MultipartBody({{"file", content, "slow.png", "image/png"}});
  TestConnection connection(server_->port(), 20000);
  connection.Send("POST /upload_img HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                  std::string(kTestBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  // Three times the body limit in all, never more than a third of it without a byte.
  ASSERT_TRUE(Trickle(connection, body, body.size() / 10 + 1, milliseconds(kLimitMs * 3 / 10)));
  HttpResponse response = connection.ReadResponse();
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("\"code\":0"), std::string::npos) << response.body;
  auto files = FilesBelow(server_->dir() / "download");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(files[0]), content);
}

TEST(AcceptorTest, KeepsAcceptingAfterConnectionsCouldNotBeSetUp) {
  ServerProcess server;
  ASSERT_EQ(Fetch(server.port(), "OPTIONS", "/").status, 204);
  // Little address space beyond what depot uses now: a few dozen connection stacks at most.
  long size_kib = 0;
  std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) size_kib = std::stol(line.substr(7));
  ASSERT_GT(size_kib, 0);
  const rlimit limit{static_cast<rlim_t>(size_kib + 16 * 1024) * 1024, static_cast<rlim_t>(size_kib + 16 * 1024) * 1024};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &limit, nullptr), 0);

  // A connection takes a stack while a request is under way, so half a head each holds 300 at once.
  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<TestConnection>(server.port(), 3000));
    held.back()->Send("OPTIONS /held HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(milliseconds(1000));
  for (auto& connection : held) ::send(connection->fd(), "Host: x\r\n\r\n", 11, MSG_NOSIGNAL);
  std::this_thread::sleep_for(milliseconds(1000));
  // Each connection is answered, closed unanswered, or still waits in the listen queue while the
  // acceptor pauses between failures.
  int answered = 0;
  for (auto& connection : held) {
    char head[16] = {};
    if (::recv(connection->fd(), head, sizeof head - 1, MSG_DONTWAIT) > 0 && std::string(head).starts_with("HTTP/1.1 204"))
      ++answered;
  }
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, 300) << "the limit was meant to refuse some connections";
  held.clear();

  // Once those have closed, every new connection is served again (after at most one pause).
  std::this_thread::sleep_for(milliseconds(1500));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Fetch(server.port(), "OPTIONS", "/after").status, 204) << i;
  EXPECT_TRUE(server.running());
}

// CPU ticks (user + system) the process has used so far.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

TEST(AcceptorTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
  ServerProcess server(ServerOptions{.mode = "debug"});
  ASSERT_EQ(Fetch(server.port(), "OPTIONS", "/").status, 204);
  std::size_t open_fds = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) ++open_fds;
  const rlimit limit{open_fds + 4, open_fds + 4};  // below the cap worked out at start
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 20; ++i) held.push_back(std::make_unique<TestConnection>(server.port(), 3000));
  std::this_thread::sleep_for(milliseconds(1000));
  const long before = CpuTicks(server.pid());
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_LT(CpuTicks(server.pid()) - before, 20) << "under a tenth of a core while out of descriptors";
  std::string out = server.Stdout();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = out.find("http: Accept error: too many open files; retrying in", at)) != std::string::npos; ++at) ++lines;
  EXPECT_GE(lines, 3u);
  EXPECT_LE(lines, 12u) << "one line per pause, the pauses growing to a second";

  held.clear();
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(Fetch(server.port(), "OPTIONS", "/after").status, 204);
}

TEST(ConsoleTest, AStdoutNobodyReadsDoesNotStopRequests) {
  ServerProcess server(ServerOptions{.stdout_to_unread_pipe = true});
  TestConnection connection(server.port(), 5000);
  // Each answer writes an access-log line: many times what the pipe holds.
  for (int i = 0; i < 3000; ++i) {
    connection.Send("OPTIONS /unread-console-" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(connection.ReadResponse().status, 204) << i;
  }
}

}  // namespace
}  // namespace depot::testing
