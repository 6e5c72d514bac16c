#pragma once
// The connections of one io thread, watched for their time limits and told when the service stops.
// A connection waiting on its client sets a deadline; a timer of the thread expires the overdue
// ones. Only that thread touches its watch, so nothing here takes a lock, and the fast path costs
// one coarse clock read per wait.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace depot {

// Milliseconds of a monotonic clock that is cheap to read and a few milliseconds coarse.
std::int64_t CoarseNowMs();

class WatchedConnection {
 public:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  // Its deadline has passed, or the stop's grace period has: end every wait on the client now.
  virtual void Expire() = 0;
  // The service is stopping: close now when idle between requests, else after the current reply.
  virtual void StopWhenIdle() = 0;

  std::int64_t deadline_ms = kNever;

 protected:
  ~WatchedConnection() = default;

 private:
  friend class ConnectionWatch;
  WatchedConnection* prev_ = nullptr;
  WatchedConnection* next_ = nullptr;
};

class ConnectionWatch {
 public:
  // A connection added once the stop has begun is told at once.
  void Add(WatchedConnection& connection);
  void Remove(WatchedConnection& connection);
  void ExpireOverdue(std::int64_t now_ms);
  void StopWhenIdle();
  void ExpireAll();
  std::size_t size() const { return size_; }

 private:
  template <class Visit>
  void ForEach(Visit visit);

  WatchedConnection* head_ = nullptr;
  std::size_t size_ = 0;
  bool stopping_ = false;
};

}  // namespace depot
