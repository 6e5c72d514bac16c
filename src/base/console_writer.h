#pragma once
// A writer of whole lines to one file descriptor from a thread of its own, so that a console that
// reads slowly, or not at all, never holds up the threads that print. Lines keep their order; when
// more than `limit` bytes wait, further lines are dropped and counted, and the count is written as
// a line of its own once the descriptor takes bytes again.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace depot {

class ConsoleWriter {
 public:
  ConsoleWriter(int fd, std::size_t limit);
  ~ConsoleWriter();  // writes what is queued, then stops; waits for a descriptor that takes no bytes
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues `text` (whole lines) and returns at once.
  void Write(std::string_view text);
  // Waits up to `timeout_ms` for everything queued so far to be written; gives whether it was.
  bool Flush(int timeout_ms);

 private:
  void Run();

  const int fd_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;     // the writer: there is work, or stop
  std::condition_variable written_;  // Flush: a batch has gone out
  std::string pending_;
  std::uint64_t dropped_ = 0;
  std::uint64_t queued_batches_ = 0;   // batches taken by the writer
  std::uint64_t written_batches_ = 0;  // batches it has finished writing
  bool writer_waiting_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace depot
