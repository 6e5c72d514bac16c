#pragma once
// A reply as the client reads it off the wire: status, header lines in order, body. For unit tests
// that run RequestContext against the fake exchange and want to check what would have been sent.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace depot::testing {

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> errors;  // the request's error list, when the test copies it in

  // The first value of the header (name compared without case); null when absent.
  const std::string* Header(std::string_view name) const;
  std::string HeaderOr(std::string_view name, std::string fallback = "(absent)") const;
};

// Splits raw reply bytes; a reply without a complete head adds a test failure.
RawReply ParseRawReply(const std::string& raw);

}  // namespace depot::testing
