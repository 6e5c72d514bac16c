#pragma once
// HTTP dates: "Sun, 06 Nov 1994 08:49:37 GMT" out; that form, the RFC 850 form and the asctime
// form in (RFC 9110, section 5.6.7).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace depot {

std::string FormatHttpDate(std::int64_t unix_seconds);
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace depot
