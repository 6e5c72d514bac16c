#include "base/system_error_text.h"

#include <cstring>

#include "base/ascii.h"

namespace depot {

std::string SystemReason(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  std::string reason = ::strerror_r(errnum, buffer, sizeof buffer);
  if (!reason.empty()) reason[0] = AsciiLower(reason[0]);
  return reason;
}

Failure PathFailure(std::string_view op, std::string_view path, int errnum) {
  std::string message;
  message.reserve(op.size() + path.size() + 40);
  message.append(op).append(" ").append(path).append(": ").append(SystemReason(errnum));
  return Failure{std::move(message), std::error_code(errnum, std::generic_category())};
}

}  // namespace depot
