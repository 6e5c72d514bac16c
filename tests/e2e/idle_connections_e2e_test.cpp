// What a connection costs while it waits for its next request: no stack and no memory map of its
// own, so that idle clients are cheap and many of them fit under the kernel's map limit.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"

namespace depot::testing {
namespace {

std::size_t MapCount(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(IdleConnectionsTest, WaitingConnectionsHoldNoStackAndNoMapOfTheirOwn) {
  constexpr int kIdle = 2000;
  ServerProcess server;
  ASSERT_EQ(Fetch(server.port(), "OPTIONS", "/warm").status, 204);
  const std::size_t maps_before = MapCount(server.pid());
  const long rss_before = ResidentKib(server.pid());

  // Half have been served and wait for their next request; half have not sent anything yet.
  std::vector<std::unique_ptr<TestConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<TestConnection>(server.port()));
    if (i % 2 == 0) idle.back()->Send("OPTIONS /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < kIdle; i += 2) ASSERT_EQ(idle[i]->ReadResponse().status, 204) << i;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::size_t maps_with = MapCount(server.pid());
  const long rss_with = ResidentKib(server.pid());
  EXPECT_LT(maps_with, maps_before + 100) << "a map per connection (a stack each) would add about " << 2 * kIdle;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers pad and keep back every allocation: the count holds only for the plain build.
  EXPECT_LT(rss_with - rss_before, 4 * kIdle) << "KiB resident for " << kIdle << " idle connections";
#else
  (void)rss_with;
  (void)rss_before;
#endif

  // Every one of them is still served when it speaks again.
  for (int i = 0; i < kIdle; i += 97) {
    idle[i]->Send("OPTIONS /again HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle[i]->ReadResponse().status, 204) << i;
  }
}

}  // namespace
}  // namespace depot::testing
