#include "fetch/gzip_body.h"

#include <zlib.h>

#include <string>

namespace depot {
namespace {

constexpr std::size_t kDecodedPiece = 64 * 1024;  // bounds memory whatever the compression ratio
constexpr int kGzipOnly = 16 + MAX_WBITS;         // a gzip wrapper, never zlib or raw deflate

std::string Reason(const z_stream& z) {
  std::string_view message = z.msg != nullptr ? z.msg : "corrupt input";
  if (message == "incorrect header check" || message == "unknown compression method") return "gzip: invalid header";
  if (message == "incorrect data check" || message == "incorrect length check") return "gzip: invalid checksum";
  return "gzip: " + std::string(message);
}

}  // namespace

struct GzipBody::Stream {
  z_stream z{};
  bool inside_member = false;  // a member has begun and not yet ended
  unsigned char out[kDecodedPiece];
};

GzipBody::GzipBody() : stream_(std::make_unique<Stream>()) { inflateInit2(&stream_->z, kGzipOnly); }

GzipBody::~GzipBody() { inflateEnd(&stream_->z); }

Result<void> GzipBody::Feed(std::string_view encoded, const Sink& sink) {
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
  z.avail_in = static_cast<uInt>(encoded.size());
  while (z.avail_in > 0) {
    stream_->inside_member = true;
    z.next_out = stream_->out;
    z.avail_out = kDecodedPiece;
    const uInt input_before = z.avail_in;
    int status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return Failure{Reason(z), {}};
    std::size_t produced = kDecodedPiece - z.avail_out;
    if (produced > 0 && !sink(std::string_view(reinterpret_cast<const char*>(stream_->out), produced)))
      return Failure{"", {}};
    if (produced == 0 && z.avail_in == input_before) break;  // cannot happen with room to write; never spin
    if (status == Z_STREAM_END) {
      // Another member may follow; it must begin with its own header.
      stream_->inside_member = false;
      inflateReset(&z);
    }
  }
  return {};
}

Result<void> GzipBody::Finish() const {
  if (stream_->inside_member) return Failure{"unexpected EOF", {}};
  return {};
}

}  // namespace depot
