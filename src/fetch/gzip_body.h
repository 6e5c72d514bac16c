#pragma once
// Decodes a gzip-encoded answer body as it streams in, piece by piece of any size: one or more
// gzip members back to back, as the encoding allows. Pure: bytes in, decoded bytes to a sink.

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace depot {

class GzipBody {
 public:
  // Takes decoded bytes; false stops the decoding (the caller keeps its own reason).
  using Sink = std::function<bool(std::string_view)>;

  GzipBody();
  ~GzipBody();
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;

  // Fails with the reason ("gzip: invalid header", ...) on corrupt input, or with an empty
  // message when the sink stopped.
  Result<void> Feed(std::string_view encoded, const Sink& sink);
  // At the end of the body: fails with "unexpected EOF" when it stopped inside a member.
  Result<void> Finish() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace depot
