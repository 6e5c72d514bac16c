#pragma once
// The thread runner: one io_context per core, each run by a thread of its own, each with the watch
// over its connections' time limits.

#include <chrono>
#include <memory>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/connection_watch.h"
#include "server/stack_pool.h"

namespace depot {

// Declared in this order so that connections still held by the context when it goes can leave
// the watch and give back their stacks.
struct IoWorker {
  StackPool stacks;                    // touched only on the worker's thread
  ConnectionWatch watch;               // touched only on that thread
  boost::asio::io_context context{1};  // one thread runs it: no locking inside
  boost::asio::steady_timer sweep{context};
};

class IoThreads {
 public:
  explicit IoThreads(unsigned count);
  std::size_t size() const { return workers_.size(); }
  IoWorker& operator[](std::size_t index) { return *workers_[index]; }
  // The worker the next connection goes to, round-robin.
  IoWorker& Next();

  // Runs every worker until Stop, the calling thread running the first. Every `sweep_every` each
  // worker expires its overdue connections. An exception that escapes a handler is reported in the
  // debug mode and that thread runs on.
  void Run(std::chrono::milliseconds sweep_every);
  // Ends Run; callable from any thread.
  void Stop();

 private:
  std::vector<std::unique_ptr<IoWorker>> workers_;
  std::size_t next_ = 0;
};

}  // namespace depot
