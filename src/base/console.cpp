#include "base/console.h"

#include <unistd.h>

#include <cerrno>

namespace depot {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console must not stop the service
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void PrintToStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void PrintToStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace depot
