// How many connections depot holds for a given descriptor limit: a quarter kept back for stored
// files, temporary files and fetches, never more than 512, so that a high limit goes to idle
// connections almost whole.
#include "server/connection_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace depot {
namespace {

TEST(OpenConnectionCapTest, KeepsBackAQuarterOfTheDescriptorsButAtMost512) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  struct Case {
    rlim_t descriptors;
    std::size_t cap;
  };
  const Case cases[] = {{64, 48}, {96, 72}, {1024, 768}, {2048, 1536}, {4096, 3584}, {20000, 19488}};
  for (const Case& c : cases) {
    if (original.rlim_max != RLIM_INFINITY && c.descriptors > original.rlim_max) continue;
    const rlimit lowered{c.descriptors, original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << c.descriptors;
    EXPECT_EQ(OpenConnectionCap(), c.cap) << c.descriptors << " descriptors";
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace depot
