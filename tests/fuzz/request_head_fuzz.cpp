// The request head as a connection reads it: bytes fed to the request parser from memory in
// pieces of input-chosen sizes, the head completed as the server completes it, then a chunked
// body read out in small portions. Whether a head is accepted, and then everything that follows
// (request line, header fields, the completion's refusal, path, query, body bytes or the body's
// error), must not depend on how the bytes were cut. Only the reason a head that never ends is
// refused may: the parser checks the lines of a head it has whole at once, but waits for the end
// of a head that arrived in pieces.
//
// Input: a byte (unused), a byte giving how many piece sizes follow, those
// sizes, then the bytes on the wire.
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/request_context.h"
#include "server/request_parser.h"

namespace {

namespace http = boost::beast::http;

constexpr const char* kNoHead = "no head";

std::string Outcome(const std::vector<std::string_view>& pieces, std::uint32_t header_limit) {
  depot::Request request;
  depot::RequestParser parser(request);
  parser.header_limit(header_limit);
  parser.body_limit(boost::none);

  std::string buffer;  // received but not yet taken by the parser
  std::size_t next = 0;
  const auto receive = [&] {
    if (next == pieces.size()) return false;
    buffer.append(pieces[next++]);
    return true;
  };
  const auto put = [&](boost::beast::error_code& ec) {
    const std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
    buffer.erase(0, used);
    return used;
  };

  // The head, as the connection's read loop takes it.
  boost::beast::error_code ec;
  while (!parser.is_header_done()) {
    if (!buffer.empty()) {
      put(ec);
      if (parser.is_header_done()) break;
      if (ec && ec != http::error::need_more) return kNoHead;
    }
    if (!receive()) return kNoHead;
  }
  std::string out = request.method + " " + request.target + " " + std::to_string(request.version) + "\n";
  for (const auto& field : request.headers.All()) out += field.name + ": " + field.value + "\n";
  const std::string refusal = depot::CompleteRequestHead(request);
  out += "refusal: " + refusal + "\npath: " + request.path + "\nquery: " + request.raw_query + "\n";
  if (!refusal.empty() || parser.is_done() || !parser.chunked()) return out;

  // A chunked body, read out a few bytes at a time.
  char portion[7];
  std::string body;
  while (!parser.is_done()) {
    parser.SetOutput(portion);
    if (!buffer.empty()) {
      ec = {};
      const std::size_t used = put(ec);
      body.append(portion, parser.used());
      if (parser.is_done()) break;
      if (parser.used() > 0) continue;
      if (ec && ec != http::error::need_more) return out + "body error: " + ec.message() + "\nbody: " + body;
      if (!ec && used > 0) continue;
    }
    if (!receive()) return out + "partial body: " + body;
  }
  return out + "body: " + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  depot::fuzz::FuzzInput input(data, size);
  // Not chosen small by the input: the parser holds the request line and the header fields to
  // the limit each when they arrive together, but the head as a whole when it arrives in pieces.
  input.Byte();
  const std::uint32_t header_limit = 1048576 + 4096;
  const std::size_t piece_count = input.Byte() % 16;
  std::string sizes;
  for (std::size_t i = 0; i < piece_count; ++i) sizes.push_back(static_cast<char>(input.Byte()));
  const std::string_view wire = input.Rest();

  const std::string whole = Outcome({wire}, header_limit);
  const std::string split = Outcome(depot::fuzz::SplitBySizes(wire, sizes), header_limit);
  if (whole != split) std::fprintf(stderr, "at once:\n%s\n\nin pieces:\n%s\n", whole.c_str(), split.c_str());
  FUZZ_CHECK(whole == split);
  return 0;
}
