#pragma once
// Inside the outbound client: the state a transfer shares between its owner and the fetch
// thread, and the engine that runs every transfer on one libcurl multi handle from one thread.

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fetch/fetch_settings.h"
#include "fetch/proxy_settings.h"
#include "fetch/remote_fetch.h"
#include "base/result.h"

namespace depot {

class FetchMailbox;

struct TransferState {
  // Set at creation, then only read.
  std::shared_ptr<FetchMailbox> mailbox;

  std::mutex mutex;
  std::condition_variable callback_finished;
  // Guarded by mutex.
  bool abandoned = false;
  bool in_callback = false;
  bool body_wanted = false;  // ReceiveBody was called
  bool body_ended = false;
  int fd = -1;
  std::function<void()> on_head;
  std::function<void()> on_done;

  // Written on the fetch thread before on_head (or on_done) runs; read by the owner after it.
  bool failed = false;
  std::string error_text;
  RemoteTransfer::BodyOutcome outcome = RemoteTransfer::BodyOutcome::kComplete;
  std::string body_error_text;
  int write_errno = 0;

  // Marks the transfer abandoned and waits for a callback in progress on another thread.
  void Abandon();
};

struct FetchCommand {
  enum class Kind { kStart, kResume, kAbandon, kResolved };
  Kind kind;
  std::shared_ptr<TransferState> state;
  std::string url;       // kStart only
  std::string refusal{};  // kResolved only: why the destination is refused, empty when it is not
};

// One request of a chain, checked and ready for libcurl.
struct PreparedRequest {
  CURLU* url = nullptr;
  std::string shown_url;
  std::string scheme;
  std::string host;  // without IPv6 brackets
  std::string proxy;
};

// The fetch thread's inbox. Shared with every transfer, so that a transfer outliving its
// client can still post to it: posts after Close() are refused.
class FetchMailbox {
 public:
  explicit FetchMailbox(CURLM* multi) : multi_(multi) {}
  // Hands the command back when the mailbox is closed.
  std::optional<FetchCommand> Post(FetchCommand command);
  std::vector<FetchCommand> Take(bool& closed);
  void Close();
  bool OnFetchThread() const { return fetch_thread_.load() == std::this_thread::get_id(); }
  void SetFetchThread() { fetch_thread_.store(std::this_thread::get_id()); }

 private:
  std::mutex mutex_;
  std::vector<FetchCommand> commands_;
  bool closed_ = false;
  CURLM* multi_;  // woken for each post; valid until Close()
  std::atomic<std::thread::id> fetch_thread_{};
};

struct ActiveFetch;

class FetchEngine {
 public:
  explicit FetchEngine(FetchSettings settings);
  ~FetchEngine();

  std::shared_ptr<TransferState> Start(std::string url, std::function<void()> on_head);

  // Called from libcurl's callbacks on the fetch thread.
  void HeadArrived(ActiveFetch& fetch);
  void SocketOpened(curl_socket_t socket, ActiveFetch& fetch) { sockets_[socket] = &fetch; }
  void SocketClosed(curl_socket_t socket) { sockets_.erase(socket); }

 private:
  void Run();
  void Handle(FetchCommand& command);
  void Begin(const std::shared_ptr<TransferState>& state, const std::string& url);
  void Resume(TransferState& state);
  void CollectFinished();
  void CheckHandshakes();
  bool AnyHandshakeRunning() const;
  void Finish(ActiveFetch& fetch, CURLcode result);
  void FollowRedirect(ActiveFetch& fetch);
  void Vet(ActiveFetch& fetch, PreparedRequest request, std::string referer);
  void Resolved(FetchCommand& command);
  void Launch(ActiveFetch& fetch, PreparedRequest request, const std::string& referer);
  void Retire(ActiveFetch& fetch);
  void FailFetch(ActiveFetch& fetch, std::string error_text);
  void FailAll();
  Result<PreparedRequest> Prepare(std::string_view url) const;

  FetchSettings settings_;
  ProxyRules proxy_rules_;
  CURLM* multi_;
  curl_slist* request_headers_;
  std::shared_ptr<FetchMailbox> mailbox_;
  std::once_flag started_;
  std::thread thread_;
  // Fetch thread only.
  std::unordered_map<TransferState*, std::unique_ptr<ActiveFetch>> active_;
  // Connection sockets and the transfer that opened them, while it runs: how the TLS handshake
  // limit learns that TCP is connected, which libcurl does not report until TLS is done too.
  std::unordered_map<curl_socket_t, ActiveFetch*> sockets_;
};

}  // namespace depot
