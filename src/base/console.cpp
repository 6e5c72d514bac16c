#include "base/console.h"

#include <unistd.h>

#include "base/write_all.h"

namespace depot {

// A closed console must not stop the service: a failed write is dropped.
void PrintToStdout(std::string_view text) { static_cast<void>(WriteAll(STDOUT_FILENO, text)); }
void PrintToStderr(std::string_view text) { static_cast<void>(WriteAll(STDERR_FILENO, text)); }

}  // namespace depot
