/*
 * Wraps a shared TransferState and hands work to the fetch thread by posting commands to the
 * state's mailbox. The accessors read fields of that state, which they are documented to do only
 * after the matching callback. RemoteFetcher starts each transfer through its FetchEngine.
 */
#include "fetch/remote_fetch.h"

#include "fetch/fetch_engine.h"

namespace depot {

RemoteTransfer::RemoteTransfer(std::shared_ptr<TransferState> state) : state_(std::move(state)) {}

// Dropping the transfer abandons it, so the fetch stops with its last reference.
RemoteTransfer::~RemoteTransfer() { Abandon(); }

bool RemoteTransfer::Failed() const { return state_->failed; }
const std::string& RemoteTransfer::ErrorText() const { return state_->error_text; }
RemoteTransfer::BodyOutcome RemoteTransfer::Outcome() const { return state_->outcome; }
const std::string& RemoteTransfer::BodyErrorText() const { return state_->body_error_text; }
int RemoteTransfer::WriteErrno() const { return state_->write_errno; }

void RemoteTransfer::ReceiveBody(int fd, std::function<void()> on_done) {
  {
    std::lock_guard lock(state_->mutex);
    // fd and on_done are stored under the mutex before kResume is posted; a second call, or a call
    // after Abandon, does nothing.
    if (state_->abandoned || state_->body_wanted) return;
    state_->fd = fd;
    state_->on_done = std::move(on_done);
    state_->body_wanted = true;
  }
  state_->mailbox->Post({FetchCommand::Kind::kResume, state_, {}});
}

void RemoteTransfer::Abandon() {
  // The state is marked abandoned first, and only then is the fetch thread told with kAbandon.
  state_->Abandon();
  state_->mailbox->Post({FetchCommand::Kind::kAbandon, state_, {}});
}

RemoteFetcher::RemoteFetcher(FetchSettings settings) : engine_(std::make_unique<FetchEngine>(std::move(settings))) {}

RemoteFetcher::~RemoteFetcher() = default;

std::shared_ptr<RemoteTransfer> RemoteFetcher::Start(std::string url, std::function<void()> on_head) {
  // Built with new because the constructor is private, which std::make_shared cannot reach even
  // though this class is a friend.
  return std::shared_ptr<RemoteTransfer>(new RemoteTransfer(engine_->Start(std::move(url), std::move(on_head))));
}

}  // namespace depot
