#include "storage/stamp_name.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <random>

namespace depot {
namespace {

// SplitMix64: seeding it is one store, where a Mersenne Twister fills 312 words and regenerates
// them on its first draw, and the generator is seeded on every call.
class SplitMix64 {
 public:
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  void seed(result_type value) { state_ = value; }
  result_type operator()() {
    result_type z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  result_type state_ = 0;
};

// The generator that every request shares. A seed and the draw behind it happen under one lock,
// so a call gives the number of its own seed whatever other callers do meanwhile.
class SharedGenerator {
 public:
  // Seeds with `seed`, then draws uniformly from 0 to bound - 1 (bound > 0) when asked to.
  std::optional<std::uint64_t> SeedAndDraw(std::int64_t seed, std::optional<std::uint64_t> bound) {
    std::lock_guard lock(mutex_);
    engine_.seed(static_cast<std::uint64_t>(seed));
    if (!bound) return std::nullopt;
    return std::uniform_int_distribution<std::uint64_t>(0, *bound - 1)(engine_);
  }

 private:
  std::mutex mutex_;
  SplitMix64 engine_;
};

SharedGenerator& Generator() {
  static SharedGenerator generator;
  return generator;
}

std::int64_t NowNanoseconds() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

std::int64_t RandInt(std::int64_t min, std::int64_t max) { return RandIntWithSeed(min, max, NowNanoseconds()); }

std::int64_t RandIntWithSeed(std::int64_t min, std::int64_t max, std::int64_t seed) {
  std::optional<std::uint64_t> width;
  // Unsigned arithmetic: the width of a range across zero must not overflow on its way.
  if (min < max && min != 0 && max != 0) width = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  const std::optional<std::uint64_t> drawn = Generator().SeedAndDraw(seed, width);
  return drawn ? static_cast<std::int64_t>(static_cast<std::uint64_t>(min) + *drawn) : max;
}

std::string MonthFolderAt(std::time_t instant) {
  // localtime_r, unlike localtime, need not read the zone settings; read them once here.
  static const bool zone_loaded = (::tzset(), true);
  (void)zone_loaded;
  std::tm local{};
  if (::localtime_r(&instant, &local) == nullptr) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d", local.tm_year + 1900, local.tm_mon + 1);
  return text;
}

std::string MonthFolder() { return MonthFolderAt(std::time(nullptr)); }

std::string StampName(std::string_view ext) {
  std::string name = std::to_string(static_cast<std::int64_t>(std::time(nullptr)));
  name += std::to_string(RandInt(1000, 9999));
  name += ext;
  return name;
}

}  // namespace depot
