/*
 * Points a descriptor at an anonymous in-memory file for the object's lifetime, keeping a
 * duplicate of the old target to put back on destruction. Text rereads the file with pread from
 * offset zero, so reading never moves the offset the writers use.
 */
#include "support/captured_output.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace depot::testing {

CapturedOutput::CapturedOutput(int fd)
    : fd_(fd), saved_(::dup(fd)), file_(::memfd_create("depot-captured-output", MFD_CLOEXEC)) {
  // Every stdio stream is flushed before the switch, as in the destructor, so buffered text goes
  // to the target that was current when it was written.
  std::fflush(nullptr);
  ::dup2(file_, fd_);
}

CapturedOutput::~CapturedOutput() {
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::close(file_);
}

std::string CapturedOutput::Text() const {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace depot::testing
