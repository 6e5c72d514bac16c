// The stop on SIGTERM, SIGINT and SIGHUP end to end, with the grace period shortened for the test
// (DEPOT_TEST_TIME_LIMIT_MS sets it with the other limits).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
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

constexpr int kGraceMs = 3000;

bool CanConnect(int port) {
  try {
    TestConnection probe(port, 500);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

class GracefulStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("tmp");
    tmp_ = scratch_->path();
    server_ = std::make_unique<ServerProcess>(ServerOptions{
        .env = {{"DEPOT_TEST_TIME_LIMIT_MS", std::to_string(kGraceMs)}, {"TMPDIR", tmp_.string()}}});
  }
  void TearDown() override {
    server_.reset();
    scratch_.reset();
  }

  static std::string UploadBody(const std::string& content) {
    return MultipartBody({{"file", content, "up.png", "image/png"}});
  }

  // Starts an upload of `body` to /upload_img and sends its first `sent` bytes.
  std::unique_ptr<TestConnection> StartUpload(const std::string& body, std::size_t sent) {
    auto connection = std::make_unique<TestConnection>(server_->port(), 20000);
    connection->Send("POST /upload_img HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                     std::string(kTestBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body.substr(0, sent));
    std::this_thread::sleep_for(milliseconds(200));  // the request is in flight
    return connection;
  }

  std::optional<ScratchFolder> scratch_;
  fs::path tmp_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(GracefulStopTest, AnUploadInFlightFinishesAndIsStoredWholeThenTheProcessExits0) {
  std::string content(1 << 20, 'w');
  std::string body = UploadBody(content);
  auto upload = StartUpload(body, body.size() / 2);
  TestConnection idle(server_->port());
  idle.Send("OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idle.ReadResponse().status, 204);

  server_->Signal(SIGTERM);
  EXPECT_TRUE(idle.ClosedByServer()) << "an idle kept-alive connection is closed at once";
  EXPECT_FALSE(CanConnect(server_->port())) << "no new connections once stopping";

  upload->Send(std::string_view(body).substr(body.size() / 2));
  HttpResponse response = upload->ReadResponse();
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("\"code\":0"), std::string::npos) << response.body;
  ASSERT_NE(response.Header("Connection"), nullptr);
  EXPECT_EQ(*response.Header("Connection"), "close");

  EXPECT_EQ(server_->WaitForExit(kGraceMs * 2), 0);
  auto files = FilesBelow(server_->dir() / "download");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(files[0]), content);
  EXPECT_EQ(FilesBelow(tmp_), std::vector<fs::path>{});
}

// A proxy connects and writes its request at once; the stop may fall in between, or find the
// connection still in the listen queue. Neither may be reset unanswered.
bool AnsweredWithClose(TestConnection& connection, const std::string& what) {
  try {
    HttpResponse response = connection.ReadResponse();
    const std::string* close = response.Header("Connection");
    EXPECT_EQ(response.status, 204) << what;
    EXPECT_TRUE(close != nullptr && *close == "close") << what;
    return response.status == 204 && close != nullptr && *close == "close";
  } catch (const std::exception& failure) {
    ADD_FAILURE() << what << ": no answer (" << failure.what() << ")";
    return false;
  }
}

TEST_F(GracefulStopTest, ANewConnectionWhoseRequestArrivesJustAfterTheStopIsAnswered) {
  TestConnection fresh(server_->port());
  std::this_thread::sleep_for(milliseconds(200));  // accepted, nothing sent yet
  server_->Signal(SIGTERM);
  std::this_thread::sleep_for(milliseconds(100));
  fresh.Send("OPTIONS /late HTTP/1.1\r\nHost: x\r\n\r\n");
  AnsweredWithClose(fresh, "a request sent 100 ms after the stop on a connection accepted before it");
  EXPECT_EQ(server_->WaitForExit(kGraceMs), 0);
}

TEST_F(GracefulStopTest, ConnectionsWaitingInTheListenQueueAreAnsweredNotReset) {
  // 96 descriptors give a cap of 72 open connections; those beyond it wait in the listen queue.
  server_ = std::make_unique<ServerProcess>(ServerOptions{
      .env = {{"DEPOT_TEST_TIME_LIMIT_MS", std::to_string(kGraceMs)}, {"TMPDIR", tmp_.string()}}, .open_files = 96});
  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 72; ++i) {
    held.push_back(std::make_unique<TestConnection>(server_->port()));
    held.back()->Send("OPTIONS /held HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(held.back()->ReadResponse().status, 204) << i;
  }
  std::vector<std::unique_ptr<TestConnection>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::make_unique<TestConnection>(server_->port()));
    queued.back()->Send("OPTIONS /queued HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  pollfd waiting{queued.front()->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 300), 0) << "the connections past the cap should wait in the listen queue";

  server_->Signal(SIGTERM);
  for (std::size_t i = 0; i < queued.size(); ++i) AnsweredWithClose(*queued[i], "queued connection " + std::to_string(i));
  EXPECT_EQ(server_->WaitForExit(kGraceMs), 0);
}

TEST_F(GracefulStopTest, AnUploadThatCannotFinishInTheGracePeriodIsCutAndLeavesNothing) {
  std::string body = UploadBody(std::string(4 << 20, 'c'));
  auto upload = StartUpload(body, 1 << 20);
  const auto start = Clock::now();
  server_->Signal(SIGTERM);
  // Still moving (a piece every 100 ms), but too slowly to end within the grace period.
  for (std::size_t sent = 1 << 20; sent < body.size(); sent += 16 * 1024) {
    if (::send(upload->fd(), body.data() + sent, 16 * 1024, MSG_NOSIGNAL) <= 0) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(server_->WaitForExit(kGraceMs * 2), 0);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(kGraceMs));
  EXPECT_LT(took, milliseconds(kGraceMs * 2));
  EXPECT_EQ(FilesBelow(server_->dir() / "download"), std::vector<fs::path>{});
  EXPECT_EQ(FilesBelow(tmp_), std::vector<fs::path>{});
}

TEST_F(GracefulStopTest, WithNothingInFlightEachStopSignalEndsTheProcessAtOnce) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    if (signal != SIGTERM) SetUp();
    TestConnection idle(server_->port());
    idle.Send("OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(idle.ReadResponse().status, 204);
    const auto start = Clock::now();
    server_->Signal(signal);
    EXPECT_EQ(server_->WaitForExit(kGraceMs), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(kGraceMs / 2));
    TearDown();
  }
}

TEST_F(GracefulStopTest, ASecondSignalExitsAtOnceWithStatus1) {
  std::string body = UploadBody(std::string(1 << 20, 's'));
  auto upload = StartUpload(body, 1000);
  server_->Signal(SIGTERM);
  std::this_thread::sleep_for(milliseconds(100));
  const auto start = Clock::now();
  server_->Signal(SIGINT);
  EXPECT_EQ(server_->WaitForExit(kGraceMs), 1);
  EXPECT_LT(Clock::now() - start, milliseconds(kGraceMs / 2));
}

}  // namespace
}  // namespace depot::testing
