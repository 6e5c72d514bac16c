// One file part of 64 MiB fed to the multipart reader in 256 KiB chunks, the way request bodies
// arrive; reports body bytes per second. Random bytes hold a "\r" every 256 bytes on average;
// the text variant has a line end every 80 bytes, so the delimiter search stops far more often.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "http/multipart_reader.h"

namespace depot {
namespace {

constexpr std::size_t kFileSize = std::size_t{64} << 20;
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::string_view kBoundary = "----depotBoundary7MA4YWxkTrZu0gW";

class CountingEvents : public MultipartEvents {
 public:
  HeaderLimits NextHeaderLimits() override { return {}; }
  Result<void> OnPartBegin(HeaderFields) override { return {}; }
  Result<void> OnPartData(std::string_view bytes) override {
    content_bytes += bytes.size();
    return {};
  }
  Result<void> OnPartEnd() override { return {}; }
  std::size_t content_bytes = 0;
};

std::string MakeBody(bool text) {
  std::string body = "--" + std::string(kBoundary) +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  const std::size_t start = body.size();
  body.resize(start + kFileSize);
  std::mt19937_64 random(42);
  for (std::size_t i = start; i + 8 <= body.size(); i += 8) {
    std::uint64_t word = random();
    for (int b = 0; b < 8; ++b, word >>= 8) body[i + b] = static_cast<char>(word);
  }
  if (text) {
    for (std::size_t i = start; i < body.size(); ++i) body[i] = static_cast<char>('a' + (body[i] & 15));
    for (std::size_t i = start + 78; i + 1 < body.size(); i += 80) {
      body[i] = '\r';
      body[i + 1] = '\n';
    }
  }
  body += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return body;
}

void ReadBody(benchmark::State& state, bool text) {
  const std::string body = MakeBody(text);
  for (auto _ : state) {
    CountingEvents events;
    MultipartReader reader(kBoundary, events);
    for (std::size_t offset = 0; offset < body.size(); offset += kChunk) {
      if (!reader.Feed(std::string_view(body).substr(offset, kChunk)).ok()) state.SkipWithError("feed failed");
    }
    if (!reader.Finish().ok() || events.content_bytes != kFileSize) state.SkipWithError("wrong content");
    benchmark::DoNotOptimize(events.content_bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_MultipartReaderBinaryFile(benchmark::State& state) { ReadBody(state, false); }
void BM_MultipartReaderTextFile(benchmark::State& state) { ReadBody(state, true); }

BENCHMARK(BM_MultipartReaderBinaryFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultipartReaderTextFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace depot
