#include "fetch/gzip_body.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace depot {
namespace {

// One gzip member holding text.
std::string Gzipped(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct Decoded {
  bool fed = true;
  std::string reason;
  bool finished = false;
  std::string finish_reason;
  std::string bytes;
};

// Feeds the body in pieces of `piece` bytes.
Decoded Decode(const std::string& body, std::size_t piece) {
  Decoded out;
  GzipBody gzip;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    Result<void> fed = gzip.Feed(std::string_view(body).substr(at, piece), [&](std::string_view bytes) {
      out.bytes.append(bytes);
      return true;
    });
    if (!fed) {
      out.fed = false;
      out.reason = fed.error().message;
      return out;
    }
  }
  Result<void> finished = gzip.Finish();
  out.finished = finished.ok();
  if (!finished) out.finish_reason = finished.error().message;
  return out;
}

TEST(GzipBody, DecodesWhateverTheSizeOfThePieces) {
  std::string large;
  for (int i = 0; i < 20000; ++i) large += "line " + std::to_string(i) + " of a long and repetitive body\n";
  const std::string one = Gzipped(large);
  const std::string two = Gzipped("first member, ") + Gzipped("second member");
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, one.size()}) {
    SCOPED_TRACE(piece);
    Decoded whole = Decode(one, piece);
    ASSERT_TRUE(whole.fed) << whole.reason;
    EXPECT_TRUE(whole.finished) << whole.finish_reason;
    EXPECT_EQ(whole.bytes, large);
    Decoded members = Decode(two, piece);
    ASSERT_TRUE(members.fed) << members.reason;
    EXPECT_TRUE(members.finished);
    EXPECT_EQ(members.bytes, "first member, second member");
  }
  Decoded nothing = Decode("", 1);
  EXPECT_TRUE(nothing.finished) << "an empty body is an empty file";
  EXPECT_EQ(nothing.bytes, "");
}

TEST(GzipBody, CorruptOrCutBodiesFailWithAReason) {
  const std::string good = Gzipped("some text that is long enough to matter");
  std::string bad_checksum = good;
  bad_checksum[bad_checksum.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  std::string bad_data = good;
  bad_data[12] ^= 0x7f;
  struct Case {
    const char* name;
    std::string body;
    std::string reason;        // from Feed, when not empty
    std::string finish_reason;  // else from Finish
  } cases[] = {
      {"not gzip at all", "not gzip at all", "gzip: invalid header", ""},
      {"raw zlib stream", std::string("\x78\x9c\x4b\x04\x00\x00\x62\x00\x62", 9), "gzip: invalid header", ""},
      {"bad checksum", bad_checksum, "gzip: invalid checksum", ""},
      {"cut in the middle", good.substr(0, good.size() / 2), "", "unexpected EOF"},
      {"cut before the trailer", good.substr(0, good.size() - 4), "", "unexpected EOF"},
      {"garbage after a member", good + "trailing junk", "gzip: invalid header", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = Decode(c.body, 5);
    if (!c.reason.empty()) {
      EXPECT_FALSE(decoded.fed);
      EXPECT_EQ(decoded.reason, c.reason);
    } else {
      ASSERT_TRUE(decoded.fed) << decoded.reason;
      EXPECT_FALSE(decoded.finished);
      EXPECT_EQ(decoded.finish_reason, c.finish_reason);
    }
  }
  Decoded flipped = Decode(bad_data, 5);
  EXPECT_FALSE(flipped.fed && flipped.finished) << "a flipped data byte went unnoticed";
}

TEST(GzipBody, ASinkThatStopsStopsTheDecoding) {
  GzipBody gzip;
  int calls = 0;
  std::string body;
  for (int i = 0; i < 50000; ++i) body += std::to_string(i);
  Result<void> fed = gzip.Feed(Gzipped(body), [&](std::string_view) { return ++calls < 2; });
  EXPECT_FALSE(fed.ok());
  EXPECT_EQ(fed.error().message, "");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace depot
