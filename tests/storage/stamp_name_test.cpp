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

// The generator is shared by every request: a call must get the number of its own seed even
// while other threads seed and draw. Each thread draws for seeds of its own, and every number
// must be the one that seed gives when nothing else runs. A caller that slips between another's
// seed and draw, or a torn generator state, shows up as a wrong number (and as a data race under
// ThreadSanitizer).
TEST(RandInt, ConcurrentCallersEachGetTheNumberOfTheirSeed) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 3000;
  constexpr std::int64_t kMin = 1;
  constexpr std::int64_t kMax = std::int64_t{1} << 62;  // wide: seeds hardly ever share a number
  const auto seed_of = [](int thread, int draw) { return std::int64_t{thread} * kDraws + draw + 1; };

  std::vector<std::vector<std::int64_t>> alone(kThreads, std::vector<std::int64_t>(kDraws));
  std::set<std::int64_t> distinct;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kDraws; ++i) {
      alone[t][i] = RandIntWithSeed(kMin, kMax, seed_of(t, i));
      ASSERT_GE(alone[t][i], kMin);
      ASSERT_LT(alone[t][i], kMax);
      distinct.insert(alone[t][i]);
    }
  }
  ASSERT_GT(distinct.size(), std::size_t{kThreads * kDraws * 99 / 100}) << "the seed must decide the number";
  EXPECT_EQ(RandIntWithSeed(kMin, kMax, seed_of(0, 0)), alone[0][0]);

  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i)
        if (RandIntWithSeed(kMin, kMax, seed_of(t, i)) != alone[t][i]) ++wrong[t];
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t << " of " << kDraws << " draws";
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
