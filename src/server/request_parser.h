#pragma once
// The request head as depot reads it: Beast's HTTP/1.1 parser with the head written straight into
// our Request, and the checks that complete the Request from it. Knows nothing of sockets, so
// tests and fuzzers feed it bytes directly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "server/request_context.h"

namespace depot {

// The request parser: Beast's HTTP/1.1 syntax, with the head written straight into our Request
// (no limit per field beyond the header block's) and chunked body bytes copied into whatever
// buffer the handler reads into.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  // Where decoded body bytes go on the next read; gives how many arrived.
  void SetOutput(std::span<char> out) {
    out_ = out;
    used_ = 0;
  }
  std::size_t used() const { return used_; }
  Request& request() { return request_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::beast::error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    request_.headers.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t Take(boost::beast::string_view body, boost::beast::error_code& ec) {
    std::size_t room = out_.size() - used_;
    if (room == 0) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    std::size_t n = std::min(room, body.size());
    std::memcpy(out_.data() + used_, body.data(), n);
    used_ += n;
    return n;
  }

  Request& request_;
  std::span<char> out_;
  std::size_t used_ = 0;
};

// Completes `request` from its parsed head (host, path, query) and checks its framing fields; a
// non-empty result is the status line of a refusal, its text after the colon the reply body's.
// Every refusal closes the connection: nothing after a head we doubt is read as a request.
std::string CompleteRequestHead(Request& request);

// Whether a Host value is a host name, an IPv4 address or a bracketed IPv6 literal, with an
// optional port. Empty values, lists, paths and user information are not.
bool IsValidHost(std::string_view host);

// Checks the Transfer-Encoding fields (all of them, as one list); a non-empty result is the status
// line of a refusal. Only a lone final "chunked" is framing we implement; anything else would make
// us frame the body differently from a proxy in front of us.
std::string CheckTransferEncoding(const Request& request);

// RFC 9112 lets a server serve HTTP/1.x with x > 1 as 1.1. The parser refuses those versions, so
// the request line at the start of `head` is rewritten in place; gives whether it was.
bool ServeLaterMinorVersionAs11(std::span<char> head);

enum class Expectation { kNone, kContinue, kUnsupported };
// What the Expect field asks for. A 100-continue from an HTTP/1.0 client is ignored: such a client
// cannot take an interim answer.
Expectation RequestedExpectation(const Request& request);

}  // namespace depot
