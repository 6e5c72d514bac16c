/*
 * Checks which address ClientAddress reports for a request. It takes the first entry of
 * X-Forwarded-For when that entry is an address, otherwise X-Real-IP when it is valid after
 * trimming spaces, and otherwise the peer address without its port or IPv6 brackets. A peer that
 * does not parse gives an empty string, even when a forwarded header names an address.
 */
#include "server/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace depot {
namespace {

TEST(ClientAddressTest, ForwardingHeadersThenThePeer) {
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  } cases[] = {
      {"127.0.0.1:5000", {}, "127.0.0.1"},
      {"[::1]:5000", {}, "::1"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}}, "203.0.113.9"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "proxy, 10.0.0.1"}, {"X-Real-IP", "198.51.100.7"}}, "198.51.100.7"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "proxy"}, {"X-Real-IP", "nonsense"}}, "127.0.0.1"},
      {"127.0.0.1:5000", {{"X-Real-IP", " 2001:db8::1 "}}, "2001:db8::1"},
      {"not an address", {{"X-Forwarded-For", "203.0.113.9"}}, ""},
  };
  for (const auto& c : cases) {
    Request request;
    request.peer_address = c.peer;
    for (const auto& [name, value] : c.headers) request.headers.Add(name, value);
    EXPECT_EQ(ClientAddress(request), c.expected) << c.peer;
  }
}

}  // namespace
}  // namespace depot
