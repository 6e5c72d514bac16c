#pragma once
// The outbound HTTP client shared by the whole process. Every transfer runs on one libcurl multi
// handle driven by one fetch thread, so a slow or stalled remote never holds a server thread:
// callers start a fetch, are called back when the final answer's head is in (or the fetch
// failed), then hand over a file descriptor into which the body is streamed.

#include <functional>
#include <memory>
#include <string>

#include "fetch/fetch_settings.h"

namespace depot {

struct TransferState;
class FetchEngine;

// One fetch, from its start to the end of its body. The caller owns it; dropping the last
// reference abandons the fetch.
class RemoteTransfer {
 public:
  enum class BodyOutcome { kComplete, kReadFailed, kWriteFailed };

  ~RemoteTransfer();
  RemoteTransfer(const RemoteTransfer&) = delete;
  RemoteTransfer& operator=(const RemoteTransfer&) = delete;

  // Valid once on_head has run: whether the fetch failed, and its error text
  // (`parse "<url>": <reason>` or `Get "<url>": <reason>`).
  bool Failed() const;
  const std::string& ErrorText() const;

  // Streams the final answer's body into fd, which stays the caller's. on_done runs on the
  // fetch thread once the body has ended, well or badly (at once, as a read failure, after a
  // failed fetch). Call at most once, after on_head.
  void ReceiveBody(int fd, std::function<void()> on_done);

  // Valid once on_done has run.
  BodyOutcome Outcome() const;
  const std::string& BodyErrorText() const;  // the read failure's reason, or the write's
  int WriteErrno() const;                    // errno of the failed write, else 0

  // Stops the fetch. When it returns, no callback of this transfer runs any more and its file
  // descriptor is no longer written. Safe at any time, also from inside a callback.
  void Abandon();

 private:
  friend class RemoteFetcher;
  explicit RemoteTransfer(std::shared_ptr<TransferState> state);
  std::shared_ptr<TransferState> state_;
};

class RemoteFetcher {
 public:
  explicit RemoteFetcher(FetchSettings settings);
  ~RemoteFetcher();  // fails what is still running, then stops the fetch thread
  RemoteFetcher(const RemoteFetcher&) = delete;
  RemoteFetcher& operator=(const RemoteFetcher&) = delete;

  // Starts a GET of url. on_head runs once, on the fetch thread, when the final answer's head
  // is in or the fetch failed. Callbacks must not block.
  std::shared_ptr<RemoteTransfer> Start(std::string url, std::function<void()> on_head);

 private:
  std::unique_ptr<FetchEngine> engine_;
};

}  // namespace depot
