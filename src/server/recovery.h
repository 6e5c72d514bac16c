#pragma once
// The recovery layer: catches a handler's abnormal stop anywhere further down the chain, writes a
// record of it to standard error, and answers 500 unless the reply has already gone out.

#include <string>

#include "server/request_context.h"

namespace depot {

NamedHandler RecoveryMiddleware();

// The request line, Host and the header fields sorted by name, joined by CR LF and ending with an
// empty line; the values of Authorization, Proxy-Authorization and Cookie are masked as "*".
std::string RequestDump(const Request& request);

}  // namespace depot
