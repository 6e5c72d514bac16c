#pragma once
// Generated names of stored uploads: the month folder, the stamp name and the clock-seeded
// random number inside it.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace depot {

// Reseeds the one process-wide generator from the nanosecond clock, then, when min < max and
// neither is zero, draws uniformly from min to max - 1; otherwise gives max. Safe for concurrent use.
std::int64_t RandInt(std::int64_t min, std::int64_t max);

// RandInt with the seed given instead of read from the clock: the same seed gives the same
// number, on any thread.
std::int64_t RandIntWithSeed(std::int64_t min, std::int64_t max, std::int64_t seed);

// The year and month ("202501") of `instant` in the process's local time zone.
std::string MonthFolderAt(std::time_t instant);

// The month folder of the current time.
std::string MonthFolder();

// Whole seconds since the epoch, then RandInt(1000, 9999), then `ext`: "17383410005317.png".
std::string StampName(std::string_view ext);

}  // namespace depot
