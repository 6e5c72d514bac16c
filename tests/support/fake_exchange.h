#pragma once
// An in-memory connection for driving RequestContext in unit tests: the body arrives in chunks
// of a chosen size, and everything written is collected as raw reply bytes.

#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>

#include "server/request_context.h"

namespace depot::testing {

class FakeExchange : public Exchange {
 public:
  explicit FakeExchange(std::string body = {}, std::size_t chunk = 1 << 16)
      : body_(std::move(body)), chunk_(chunk) {}

  Result<std::size_t> ReadBody(std::span<char> out) override {
    if (fail_read_at_ && offset_ >= *fail_read_at_) return Failure{"unexpected EOF", {}};
    std::size_t n = std::min({out.size(), chunk_, body_.size() - offset_});
    if (fail_read_at_) n = std::min(n, *fail_read_at_ - offset_);
    std::copy_n(body_.data() + offset_, n, out.data());
    offset_ += n;
    return n;
  }
  Result<void> Write(std::span<const std::string_view> pieces) override {
    if (fail_writes_) return Failure{"write: broken pipe", {}};
    for (auto piece : pieces) written_.append(piece);
    return {};
  }
  Result<void> WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    if (fail_writes_) return Failure{"write: broken pipe", {}};
    std::string buffer(length, '\0');
    ssize_t n = ::pread(fd, buffer.data(), length, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(length)) return Failure{"short read", {}};
    written_.append(buffer);
    return {};
  }

  void Await(const std::function<void(std::function<void()> resume)>& start) override {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    start([done] { done->set_value(); });
    finished.wait();
  }

  // Makes body reads fail once `offset` bytes have been delivered (a client gone mid-body).
  void FailReadAt(std::size_t offset) { fail_read_at_ = offset; }
  void FailWrites() { fail_writes_ = true; }
  const std::string& written() const { return written_; }
  std::size_t body_consumed() const { return offset_; }

 private:
  std::string body_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  std::optional<std::size_t> fail_read_at_;
  bool fail_writes_ = false;
  std::string written_;
};

}  // namespace depot::testing
