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

// Completes `request` from its parsed head (host, path, query); a non-empty result is the status
// line of a refusal, its text after the colon the reply body's.
std::string CompleteRequestHead(Request& request);

}  // namespace depot
