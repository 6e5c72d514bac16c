#include "storage/stamp_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace depot {
namespace {

TEST(RandInt, GivesMaxWhenNothingIsDrawn) {
  struct Case {
    std::int64_t min, max;
  };
  const Case cases[] = {{5, 5}, {9, 3}, {0, 10}, {-5, 0}, {0, 0}, {-7, -7}};
  for (const Case& c : cases) EXPECT_EQ(RandInt(c.min, c.max), c.max) << c.min << ", " << c.max;
}

TEST(RandInt, DrawsFromMinUpToButNotIncludingMax) {
  constexpr std::int64_t kWide = std::int64_t{1} << 62;
  struct Case {
    std::int64_t min, max;
    int draws;
    std::size_t least_distinct;  // the clock seed must actually vary the draws
  };
  const Case cases[] = {
      {1000, 9999, 5000, 100},
      {-5, 5, 2000, 10},  // every one of the ten values turns up
      {1, 2, 50, 1},
      {-kWide, kWide, 200, 100},  // a width that spans zero
  };
  for (const Case& c : cases) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < c.draws; ++i) {
      std::int64_t value = RandInt(c.min, c.max);
      ASSERT_GE(value, c.min) << c.min << ", " << c.max;
      ASSERT_LT(value, c.max) << c.min << ", " << c.max;
      seen.insert(value);
    }
    EXPECT_GE(seen.size(), c.least_distinct) << c.min << ", " << c.max;
  }
}

TEST(RandInt, StaysInRangeUnderConcurrentCallers) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 5000;
  std::vector<int> out_of_range(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&out_of_range, t] {
      for (int i = 0; i < kDraws; ++i) {
        std::int64_t value = RandInt(1000, 9999);
        if (value < 1000 || value > 9998) ++out_of_range[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(out_of_range[t], 0) << "thread " << t;
}

// Sets TZ for the life of the object and has the C library read it again.
class ZoneSetting {
 public:
  explicit ZoneSetting(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneSetting() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(MonthFolder, FollowsTheLocalTimeZone) {
  struct Case {
    const char* zone;
    std::time_t instant;
    const char* expected;
  };
  const Case cases[] = {
      {"UTC0", 1738341000, "202501"},      // 2025-01-31 16:30 UTC
      {"CST-8", 1738341000, "202502"},     // eight hours ahead: already February
      {"EST5", 1735689599 + 3600, "202412"},  // 2025-01-01 00:59:59 UTC is still December in New York
      {"UTC0", 1767211200, "202512"},
  };
  for (const Case& c : cases) {
    ZoneSetting zone(c.zone);
    EXPECT_EQ(MonthFolderAt(c.instant), c.expected) << c.zone << " " << c.instant;
  }
}

TEST(MonthFolder, ReadsTheCurrentTime) {
  std::string before = MonthFolderAt(std::time(nullptr));
  std::string now = MonthFolder();
  std::string after = MonthFolderAt(std::time(nullptr));
  EXPECT_TRUE(now == before || now == after) << now;
  EXPECT_EQ(now.size(), 6u);
}

TEST(StampName, IsSecondsThenFourRandomDigitsThenTheExtension) {
  std::time_t before = std::time(nullptr);
  std::string name = StampName(".png");
  std::time_t after = std::time(nullptr);

  ASSERT_EQ(name.size(), 18u) << name;
  EXPECT_EQ(name.substr(14), ".png");
  ASSERT_EQ(name.find_first_not_of("0123456789"), 14u) << name;
  std::time_t seconds = std::stoll(name.substr(0, 10));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  int random = std::stoi(name.substr(10, 4));
  EXPECT_GE(random, 1000);
  EXPECT_LE(random, 9998);

  std::string bare = StampName("");
  EXPECT_EQ(bare.size(), 14u) << bare;
  EXPECT_EQ(bare.find_first_not_of("0123456789"), std::string::npos) << bare;
}

}  // namespace
}  // namespace depot
