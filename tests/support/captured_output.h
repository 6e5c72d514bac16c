#pragma once
// Catches what depot writes to standard output or error while the object lives, for tests of the
// console lines (debug lines, access-log lines, recovery records). Test output written meanwhile
// is caught too, so keep the scope to the call under test.

#include <string>

namespace depot::testing {

class CapturedOutput {
 public:
  explicit CapturedOutput(int fd);  // STDOUT_FILENO or STDERR_FILENO
  ~CapturedOutput();                // gives the stream back
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string Text() const;  // everything written so far

 private:
  int fd_;
  int saved_;
  int file_;
};

}  // namespace depot::testing
