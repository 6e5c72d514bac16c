#pragma once

#include <string_view>

namespace depot {

// The reason phrase of an HTTP status ("Not Found"); empty for a code without one.
std::string_view StatusText(int status);

}  // namespace depot
