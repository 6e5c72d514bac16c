#pragma once
// Reading a fuzz input as a few parameters followed by the bytes under test, and the check that
// stops a target when a property fails (libFuzzer then keeps the input as a crash).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <algorithm>
#include <vector>

namespace depot::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte; 0 once the input is used up.
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto byte = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
  }
  // The next eight bytes, little-endian; missing bytes count as 0.
  std::uint64_t Word() {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= std::uint64_t{Byte()} << (8 * i);
    return word;
  }
  // Bytes up to the next `separator` (taken off, not returned), or all that is left.
  std::string_view Until(char separator) {
    const std::size_t at = rest_.find(separator);
    std::string_view piece = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return piece;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// `text` cut into pieces whose sizes cycle through `sizes` (a size of 0 counts as 1), so the
// same bytes can be fed at once and in pieces.
inline std::vector<std::string_view> SplitBySizes(std::string_view text, std::string_view sizes) {
  std::vector<std::string_view> pieces;
  std::size_t next = 0;
  while (!text.empty()) {
    std::size_t size = sizes.empty() ? text.size() : static_cast<std::uint8_t>(sizes[next++ % sizes.size()]);
    size = std::max<std::size_t>(1, std::min(size, text.size()));
    pieces.push_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  return pieces;
}

}  // namespace depot::fuzz

// A property of the code under test: stops the run with the failed condition when it is false.
#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (false)
