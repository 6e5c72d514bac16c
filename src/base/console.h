#pragma once
// Console output: each call is one whole write, so lines of concurrent requests never mix.
// Everything that depot prints goes through here; nothing uses buffered iostreams.

#include <string_view>

namespace depot {

// From now on every line is queued for a writer thread of its stream's own (see ConsoleWriter),
// so that a console that does not read never holds up a request. Before it, lines are written at
// once by the caller. The service calls it first thing; tests that capture output leave it off.
void StartConsoleWriters();

void PrintToStdout(std::string_view text);
void PrintToStderr(std::string_view text);
// Waits, for at most a second per stream, until what was printed so far has been written. Runs by
// itself at exit; call it before ending the process any other way.
void FlushConsole();

}  // namespace depot
