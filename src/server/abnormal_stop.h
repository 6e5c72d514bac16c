#pragma once
// An abnormal stop of a handler: the one failure that travels as an exception. Only the recovery
// layer catches it. It keeps the call stack of the point where it was raised.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace depot {

class CallStack {
 public:
  // The frames of the caller of Capture, skipping `skip` further frames.
  static CallStack Capture(int skip = 0);
  // One entry per frame: "file:line (0xaddress)", and when the source file is readable a second,
  // indented line with the function name and that source line.
  std::string Format() const;

 private:
  std::vector<void*> frames_;
};

class AbnormalStop : public std::runtime_error {
 public:
  explicit AbnormalStop(const std::string& message)
      : std::runtime_error(message), stack_(CallStack::Capture()) {}
  const CallStack& stack() const { return stack_; }

 private:
  CallStack stack_;
};

}  // namespace depot
