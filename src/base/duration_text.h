#pragma once
// Durations as text: "0s", "850ns", "1.5µs", "1.5ms", "4.25s", "2m0s", "1h2m3.5s", exact to the
// nanosecond with trailing fraction zeros dropped. The settings echo and the access log print them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace depot {

std::string FormatDuration(std::int64_t nanoseconds);
// The same text appended to `out`, for lines built in one buffer.
void AppendDuration(std::string& out, std::int64_t nanoseconds);

// An optional sign, then one or more number-unit pairs ("1h30m", "1.5h", "-300ms", ".5us"); each
// number may carry a fraction, and the units are ns, us, µs, μs, ms, s, m and h. "0" alone is
// zero. Anything else, or a total outside the signed 64-bit nanosecond range, gives nothing.
// Fractions are truncated to whole nanoseconds.
std::optional<std::int64_t> ParseDuration(std::string_view text);

}  // namespace depot
