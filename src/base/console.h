#pragma once
// Console output: each call is one whole write, so lines of concurrent requests never mix.
// Everything that depot prints goes through here; nothing uses buffered iostreams.

#include <string_view>

namespace depot {

void PrintToStdout(std::string_view text);
void PrintToStderr(std::string_view text);

}  // namespace depot
