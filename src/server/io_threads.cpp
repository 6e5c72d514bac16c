/*
 * Runs one io_context per worker, each on a thread of its own with the calling thread taking the
 * first, and hands out workers round-robin. Work guards keep idle contexts running until Stop, and
 * each worker's sweep timer re-arms itself to expire overdue connections. After Stop, Run joins
 * the threads, then expires and polls every context once more so the remaining connections close
 * while their workers still exist.
 */
#include "server/io_threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "config/pipeline_mode.h"

namespace depot {
namespace {

namespace asio = boost::asio;

// Each tick re-arms the timer; the cancel at the end of Run sets ec, which ends the chain.
void Sweep(IoWorker& worker, std::chrono::milliseconds every) {
  worker.sweep.expires_after(every);
  worker.sweep.async_wait([&worker, every](const boost::system::error_code& ec) {
    if (ec) return;
    worker.watch.ExpireOverdue(CoarseNowMs());
    Sweep(worker, every);
  });
}

// Re-enters run() after an exception escapes a handler, so one failure does not end the thread; it
// returns only when run() itself returns.
void RunWorker(IoWorker& worker) {
  for (;;) {
    try {
      worker.context.run();
      return;
    } catch (const std::exception& failure) {
      PrintDebugLine(std::string("http: io thread recovered from a failure: ") + failure.what());
    }
  }
}

}  // namespace

IoThreads::IoThreads(unsigned count) {
  // A count of 0, which hardware_concurrency may report, still gives one worker.
  for (unsigned i = 0; i < std::max(1u, count); ++i) workers_.push_back(std::make_unique<IoWorker>());
}

IoWorker& IoThreads::Next() {
  IoWorker& worker = *workers_[next_];
  next_ = (next_ + 1) % workers_.size();
  return worker;
}

void IoThreads::Run(std::chrono::milliseconds sweep_every) {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& worker : workers_) {
    guards.push_back(asio::make_work_guard(worker->context));
    Sweep(*worker, sweep_every);
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers_.size(); ++i) threads.emplace_back([this, i] { RunWorker(*workers_[i]); });
  RunWorker(*workers_[0]);
  Stop();
  for (auto& thread : threads) thread.join();
  // Connections still open (waiting idle, most often) close now, while everything they report to
  // when they close is still there.
  for (auto& worker : workers_) {
    worker->sweep.cancel();
    worker->watch.ExpireAll();
    // Without restart, poll on a stopped context would return without running what ExpireAll
    // queued.
    worker->context.restart();
    try {
      worker->context.poll();
    } catch (const std::exception& failure) {
      PrintDebugLine(std::string("http: io thread recovered from a failure: ") + failure.what());
    }
  }
}

void IoThreads::Stop() {
  for (auto& worker : workers_) worker->context.stop();
}

}  // namespace depot
