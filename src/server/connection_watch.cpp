/*
 * Keeps one io thread's connections in an intrusive doubly linked list, newest at the head, and
 * passes time-limit and stop notices to them. Each connection is added once before its one
 * removal.
 */
#include "server/connection_watch.h"

#include <time.h>

namespace depot {

std::int64_t CoarseNowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  // For example, 2 s and 500,000,000 ns give 2500 ms.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void ConnectionWatch::Add(WatchedConnection& connection) {
  connection.prev_ = nullptr;
  connection.next_ = head_;
  if (head_ != nullptr) head_->prev_ = &connection;
  head_ = &connection;
  ++size_;
  if (stopping_) connection.StopWhenIdle();
}

void ConnectionWatch::Remove(WatchedConnection& connection) {
  // Unlinks through the node's own links in constant time; a node with no previous link is the
  // head.
  if (connection.prev_ != nullptr) connection.prev_->next_ = connection.next_;
  else head_ = connection.next_;
  if (connection.next_ != nullptr) connection.next_->prev_ = connection.prev_;
  connection.prev_ = connection.next_ = nullptr;
  --size_;
}

// The next link is read first: a visit may not remove a connection itself (its coroutine resumes
// later), but reading ahead keeps that from mattering.
template <class Visit>
void ConnectionWatch::ForEach(Visit visit) {
  for (WatchedConnection* connection = head_; connection != nullptr;) {
    WatchedConnection* next = connection->next_;
    visit(*connection);
    connection = next;
  }
}

void ConnectionWatch::ExpireOverdue(std::int64_t now_ms) {
  ForEach([now_ms](WatchedConnection& connection) {
    if (connection.deadline_ms <= now_ms) {
      // Resetting to kNever before Expire means one deadline expires the connection once, not on
      // every later sweep.
      connection.deadline_ms = WatchedConnection::kNever;
      connection.Expire();
    }
  });
}

void ConnectionWatch::StopWhenIdle() {
  // Set before visiting, so a connection added afterwards is told by Add.
  stopping_ = true;
  ForEach([](WatchedConnection& connection) { connection.StopWhenIdle(); });
}

void ConnectionWatch::ExpireAll() {
  // Ignores deadlines: used when the stop's grace period has run out.
  ForEach([](WatchedConnection& connection) { connection.Expire(); });
}

}  // namespace depot
