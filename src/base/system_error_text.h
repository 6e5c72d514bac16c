#pragma once
// System failures in the wording clients and operators see: "open ./x.json: no such file or directory".

#include <string>
#include <string_view>

#include "base/result.h"

namespace depot {

// The system's reason for an errno value, starting with a small letter ("permission denied").
std::string SystemReason(int errnum);

// A failure of one operation on one path: op, a blank, the path as used, ": " and the reason.
Failure PathFailure(std::string_view op, std::string_view path, int errnum);

}  // namespace depot
