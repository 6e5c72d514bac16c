#include "fetch/fetch_engine.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "fetch/fetch_url.h"
#include "fetch/gzip_body.h"
#include "fetch/internal_address.h"
#include "base/ascii.h"
#include "http/header_fields.h"
#include "fetch/redirect_location.h"
#include "base/quoted_text.h"
#include "base/system_error_text.h"
#include "base/write_all.h"

namespace depot {

using BodyOutcome = RemoteTransfer::BodyOutcome;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxRequestsPerChain = 10;
// A redirect's body is read and dropped so that its connection can be reused; a larger one is
// cut off instead of waited for.
constexpr std::size_t kMaxDiscardedRedirectBody = 64 * 1024;
constexpr long kHandshakeCheckMs = 100;
constexpr long kIdleWaitMs = 60'000;
constexpr const char* kUserAgent = "depot/1.0";

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  auto found = std::search(text.begin(), text.end(), part.begin(), part.end(),
                           [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
  return found != text.end();
}

// libcurl's reason for a failure: its error buffer, which names the host and the step, else the
// code's general text; followed by the system's reason when libcurl left it out.
std::string CurlReason(CURL* easy, CURLcode code, const char* error_buffer) {
  std::string_view detail = error_buffer != nullptr ? error_buffer : "";
  while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.remove_suffix(1);
  std::string reason = detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail);
  long system_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &system_errno);
  if (system_errno != 0) {
    std::string system_reason = SystemReason(static_cast<int>(system_errno));
    if (!ContainsIgnoringCase(reason, system_reason)) reason.append(" (").append(system_reason).append(")");
  }
  return reason;
}

std::string BodyReason(CURL* easy, CURLcode code, const char* error_buffer) {
  if (code == CURLE_PARTIAL_FILE) return "unexpected EOF";
  return CurlReason(easy, code, error_buffer);
}

// The error text of a fetch that never got as far as a request.
std::string StoppedText(std::string_view url) {
  Result<FetchUrl> parsed = ParseFetchUrl(url);
  return GetErrorText(parsed ? ShownFetchUrl(*parsed) : std::string(), "the fetch client has stopped");
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Runs one of the transfer's callbacks unless it was abandoned; Abandon() waits for it.
void RunCallback(TransferState& state, std::function<void()> TransferState::*which) {
  std::function<void()> callback;
  {
    std::lock_guard lock(state.mutex);
    if (state.abandoned || !(state.*which)) return;
    callback = std::move(state.*which);
    state.*which = nullptr;
    state.in_callback = true;
  }
  callback();
  callback = nullptr;  // its captures may hold the owner's last reference
  {
    std::lock_guard lock(state.mutex);
    state.in_callback = false;
  }
  state.callback_finished.notify_all();
}

bool IsAbandoned(TransferState& state) {
  std::lock_guard lock(state.mutex);
  return state.abandoned;
}

std::string CurlText(char* text) {
  std::string out = text != nullptr ? text : "";
  curl_free(text);
  return out;
}

// The value of a header line when it is the named header, else nullopt.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name_and_colon) {
  if (line.size() <= name_and_colon.size() || !HeaderNameEquals(line.substr(0, name_and_colon.size()), name_and_colon))
    return std::nullopt;
  return TrimAsciiSpace(line.substr(name_and_colon.size()));
}

// Why a name handed to a proxy is refused: it resolves to an internal address. A name that does
// not resolve here is left to the proxy, which may well know it. Blocks: never on the fetch thread.
std::string RefusalForName(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::string refusal;
  for (addrinfo* entry = found; entry != nullptr && refusal.empty(); entry = entry->ai_next) {
    std::optional<IpAddress> address = IpAddressOf(entry->ai_addr);
    if (!address) continue;
    if (std::optional<std::string_view> kind = InternalAddressKind(*address))
      refusal = DestinationRefusal(*address, *kind);
  }
  ::freeaddrinfo(found);
  return refusal;
}

}  // namespace

// A request waiting for its destination to be checked before it is launched.
struct PendingLaunch {
  PreparedRequest request;
  std::string referer;
};

// What the fetch thread keeps about one transfer between its requests.
struct ActiveFetch {
  std::shared_ptr<TransferState> state;
  FetchEngine* engine = nullptr;
  CURL* easy = nullptr;
  CURLU* url = nullptr;    // the current request's address
  std::string shown_url;   // the same, as error texts show it
  std::string scheme;
  int requests = 0;  // made in this chain, the current one included
  std::optional<PendingLaunch> pending;

  // The current request.
  bool checks_destination = false;  // connects direct, and internal addresses are refused
  std::string refusal;               // why a connection was refused, when one was
  bool request_sent = false;  // connected, TLS included, and the request is going out
  std::optional<Clock::time_point> tcp_connected;  // first seen connected, TLS still to come
  bool handshake_timed_out = false;
  std::string location;
  std::string content_encoding;
  std::unique_ptr<GzipBody> gzip;  // the final answer is gzip-encoded: decoded as it is stored
  std::string decode_error;
  bool redirecting = false;  // the answer is a redirect that will be followed
  bool head_in = false;      // the final answer's head has been handed on
  std::size_t discarded = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~ActiveFetch() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (url != nullptr) curl_url_cleanup(url);
    if (pending) curl_url_cleanup(pending->request.url);
  }
};

namespace {

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& fetch = *static_cast<ActiveFetch*>(user);
  std::size_t length = size * count;
  // After the final head only trailers can follow; they are not needed.
  if (fetch.head_in || fetch.redirecting) return length;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    fetch.location.clear();
    fetch.content_encoding.clear();
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(fetch.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;  // an interim answer; the real one follows
    if (IsFollowedRedirect(status) && !fetch.location.empty()) {
      fetch.redirecting = true;
      return length;
    }
    // Only gzip was offered, and only gzip is decoded: any other coding is stored as sent.
    if (HeaderNameEquals(fetch.content_encoding, "gzip")) fetch.gzip = std::make_unique<GzipBody>();
    fetch.engine->HeadArrived(fetch);
    return IsAbandoned(*fetch.state) ? 0 : length;
  }
  if (fetch.location.empty()) {
    if (auto value = HeaderValue(line, "location:")) fetch.location = std::string(*value);
  }
  if (fetch.content_encoding.empty()) {
    if (auto value = HeaderValue(line, "content-encoding:")) fetch.content_encoding = std::string(*value);
  }
  return length;
}

constexpr long kReceiveBufferSize = 512 * 1024;

size_t OnBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto& fetch = *static_cast<ActiveFetch*>(user);
  std::size_t length = size * count;
  if (fetch.redirecting) {
    fetch.discarded += length;
    return fetch.discarded > kMaxDiscardedRedirectBody ? 0 : length;
  }
  TransferState& state = *fetch.state;
  std::lock_guard lock(state.mutex);
  if (state.abandoned) return 0;
  // Nowhere to put it yet: libcurl keeps the bytes and stops reading until ReceiveBody.
  if (state.fd < 0) return CURL_WRITEFUNC_PAUSE;
  if (fetch.gzip) {
    Result<void> fed = fetch.gzip->Feed(std::string_view(data, length), [&](std::string_view piece) {
      state.write_errno = WriteAll(state.fd, piece);
      return state.write_errno == 0;
    });
    if (!fed && state.write_errno == 0) fetch.decode_error = fed.error().message;
    return fed ? length : 0;
  }
  if (int error = WriteAll(state.fd, std::string_view(data, length)); error != 0) {
    state.write_errno = error;
    return 0;
  }
  return length;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  // The address actually connected to, after name resolution: the one place where a name that
  // resolves to an internal address, or a redirect to one, is caught for direct connections.
  auto& opener = *static_cast<ActiveFetch*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && opener.checks_destination) {
    if (std::optional<IpAddress> ip = IpAddressOf(&address->addr)) {
      if (std::optional<std::string_view> kind = InternalAddressKind(*ip)) {
        opener.refusal = DestinationRefusal(*ip, *kind);
        return CURL_SOCKET_BAD;
      }
    }
  }
  curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN) {
    auto& fetch = *static_cast<ActiveFetch*>(user);
    fetch.engine->SocketOpened(socket, fetch);
  }
  return socket;
}

// Cached connections outlive the transfer that opened them, so this one is told the engine.
int OnCloseSocket(void* engine, curl_socket_t socket) {
  static_cast<FetchEngine*>(engine)->SocketClosed(socket);
  return ::close(socket);
}

int OnRequestReady(void* user, char*, char*, int, int) {
  static_cast<ActiveFetch*>(user)->request_sent = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

void TransferState::Abandon() {
  std::function<void()> head;
  std::function<void()> done;
  {
    std::unique_lock lock(mutex);
    if (abandoned) return;
    abandoned = true;
    fd = -1;
    head = std::move(on_head);
    done = std::move(on_done);
    if (!mailbox->OnFetchThread()) callback_finished.wait(lock, [&] { return !in_callback; });
  }
}

std::optional<FetchCommand> FetchMailbox::Post(FetchCommand command) {
  std::lock_guard lock(mutex_);
  if (closed_) return command;
  commands_.push_back(std::move(command));
  curl_multi_wakeup(multi_);
  return std::nullopt;
}

std::vector<FetchCommand> FetchMailbox::Take(bool& closed) {
  std::lock_guard lock(mutex_);
  closed = closed_;
  return std::exchange(commands_, {});
}

void FetchMailbox::Close() {
  std::lock_guard lock(mutex_);
  if (!closed_) {
    closed_ = true;
    curl_multi_wakeup(multi_);
  }
}

FetchEngine::FetchEngine(FetchSettings settings)
    : settings_(std::move(settings)), proxy_rules_(settings_) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 100L);
  // libcurl sends "Accept: */*" unless told otherwise; these requests carry no Accept header.
  request_headers_ = curl_slist_append(nullptr, "Accept:");
  // Offered by hand: libcurl's own offer would also decode every other coding it knows.
  request_headers_ = curl_slist_append(request_headers_, "Accept-Encoding: gzip");
  mailbox_ = std::make_shared<FetchMailbox>(multi_);
}

FetchEngine::~FetchEngine() {
  mailbox_->Close();
  if (thread_.joinable()) thread_.join();
  FailAll();
  curl_multi_cleanup(multi_);
  curl_slist_free_all(request_headers_);
}

std::shared_ptr<TransferState> FetchEngine::Start(std::string url, std::function<void()> on_head) {
  auto state = std::make_shared<TransferState>();
  state->mailbox = mailbox_;
  state->on_head = std::move(on_head);
  std::call_once(started_, [this] { thread_ = std::thread([this] { Run(); }); });
  if (auto refused = mailbox_->Post({FetchCommand::Kind::kStart, state, std::move(url)})) {
    state->failed = true;
    state->error_text = StoppedText(refused->url);
    RunCallback(*state, &TransferState::on_head);
  }
  return state;
}

void FetchEngine::Run() {
  mailbox_->SetFetchThread();
  for (;;) {
    bool closed = false;
    std::vector<FetchCommand> commands = mailbox_->Take(closed);
    if (closed) break;
    for (FetchCommand& command : commands) Handle(command);
    int running = 0;
    curl_multi_perform(multi_, &running);
    CollectFinished();
    CheckHandshakes();
    long wait_ms = active_.empty() ? kIdleWaitMs : AnyHandshakeRunning() ? kHandshakeCheckMs : kIdleWaitMs;
    // libcurl shortens the wait to its own next timeout.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  FailAll();
}

void FetchEngine::Handle(FetchCommand& command) {
  switch (command.kind) {
    case FetchCommand::Kind::kStart:
      Begin(command.state, command.url);
      break;
    case FetchCommand::Kind::kResume:
      Resume(*command.state);
      break;
    case FetchCommand::Kind::kAbandon:
      if (auto found = active_.find(command.state.get()); found != active_.end()) Retire(*found->second);
      break;
    case FetchCommand::Kind::kResolved:
      Resolved(command);
      break;
  }
}

Result<PreparedRequest> FetchEngine::Prepare(std::string_view text) const {
  Result<FetchUrl> checked = CheckFetchAddress(text);
  if (!checked) return checked.error();
  PreparedRequest request;
  request.shown_url = ShownFetchUrl(*checked);
  request.scheme = checked->scheme;
  request.host = std::string(BareHost(*checked));
  int port = request.scheme == "https" ? 443 : 80;
  if (!checked->port.empty()) port = std::stoi(checked->port);
  Result<std::string> proxy = proxy_rules_.ProxyFor(request.scheme, BareHost(*checked), port);
  if (!proxy) return Failure{GetErrorText(request.shown_url, proxy.error().message), {}};
  request.proxy = std::move(*proxy);
  // Spaces and bytes beyond ASCII go out percent-encoded.
  request.url = curl_url();
  std::string terminated(text);
  CURLUcode code = curl_url_set(request.url, CURLUPART_URL, terminated.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (code != CURLUE_OK) {
    curl_url_cleanup(request.url);
    return Failure{ParseErrorText(text, UrlReason(code)), {}};
  }
  return request;
}

void FetchEngine::Begin(const std::shared_ptr<TransferState>& state, const std::string& url) {
  if (IsAbandoned(*state)) return;
  auto fetch = std::make_unique<ActiveFetch>();
  fetch->state = state;
  fetch->engine = this;
  Result<PreparedRequest> request = Prepare(url);
  if (!request) {
    state->failed = true;
    state->error_text = request.error().message;
    RunCallback(*state, &TransferState::on_head);
    return;
  }
  CURL* easy = curl_easy_init();
  fetch->easy = easy;
  ActiveFetch* raw = fetch.get();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, raw);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request_headers_);
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Large reads: a big body costs far fewer wake-ups, callbacks and writes.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384:P-521");
  // libcurl does not read SSL_CERT_FILE / SSL_CERT_DIR itself.
  if (!settings_.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, settings_.ca_file.c_str());
  }
  if (!settings_.ca_dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, settings_.ca_dir.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, settings_.ca_dir.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, raw);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBodyBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, raw);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, raw);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnRequestReady);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, raw);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, raw->error_buffer);
  active_.emplace(state.get(), std::move(fetch));
  Vet(*raw, std::move(*request), "");
}

// A direct connection is checked as its socket opens (OnOpenSocket). A proxy is trusted as the
// operator's, so the destination handed to it is checked here instead: a literal address at
// once, a name after it has been resolved off the fetch thread.
void FetchEngine::Vet(ActiveFetch& fetch, PreparedRequest request, std::string referer) {
  if (settings_.allow_private || request.proxy.empty()) return Launch(fetch, std::move(request), referer);
  // An IPv6 zone ("fe80::1%25eth0") says which interface, not which address.
  const std::string_view address_part = std::string_view(request.host).substr(0, request.host.find('%'));
  if (std::optional<IpAddress> literal = ParseIpAddress(address_part)) {
    std::optional<std::string_view> kind = InternalAddressKind(*literal);
    if (!kind) return Launch(fetch, std::move(request), referer);
    curl_url_cleanup(request.url);
    return FailFetch(fetch, GetErrorText(request.shown_url, DestinationRefusal(*literal, *kind)));
  }
  std::string host = request.host;
  fetch.pending = PendingLaunch{std::move(request), std::move(referer)};
  std::thread([mailbox = mailbox_, state = fetch.state, host = std::move(host)] {
    mailbox->Post({FetchCommand::Kind::kResolved, state, {}, RefusalForName(host)});
  }).detach();
}

void FetchEngine::Resolved(FetchCommand& command) {
  auto found = active_.find(command.state.get());
  if (found == active_.end() || !found->second->pending) return;  // abandoned meanwhile
  ActiveFetch& fetch = *found->second;
  PendingLaunch pending = std::move(*fetch.pending);
  fetch.pending.reset();
  if (command.refusal.empty()) return Launch(fetch, std::move(pending.request), pending.referer);
  curl_url_cleanup(pending.request.url);
  FailFetch(fetch, GetErrorText(pending.request.shown_url, command.refusal));
}

void FetchEngine::Launch(ActiveFetch& fetch, PreparedRequest request, const std::string& referer) {
  curl_easy_setopt(fetch.easy, CURLOPT_CURLU, request.url);
  if (fetch.url != nullptr) curl_url_cleanup(fetch.url);
  fetch.url = request.url;
  fetch.shown_url = std::move(request.shown_url);
  fetch.scheme = std::move(request.scheme);
  // Always set, "" included, so that libcurl never picks a proxy from the environment itself.
  curl_easy_setopt(fetch.easy, CURLOPT_PROXY, request.proxy.c_str());
  fetch.checks_destination = !settings_.allow_private && request.proxy.empty();
  fetch.refusal.clear();
  curl_easy_setopt(fetch.easy, CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str());
  ++fetch.requests;
  // Sockets of earlier requests say nothing about this one's handshake.
  std::erase_if(sockets_, [&](const auto& entry) { return entry.second == &fetch; });
  fetch.request_sent = false;
  fetch.tcp_connected.reset();
  fetch.handshake_timed_out = false;
  fetch.location.clear();
  fetch.content_encoding.clear();
  fetch.gzip.reset();
  fetch.decode_error.clear();
  fetch.redirecting = false;
  fetch.head_in = false;
  fetch.discarded = 0;
  fetch.error_buffer[0] = '\0';
  if (CURLMcode code = curl_multi_add_handle(multi_, fetch.easy); code != CURLM_OK)
    FailFetch(fetch, GetErrorText(fetch.shown_url, curl_multi_strerror(code)));
}

void FetchEngine::HeadArrived(ActiveFetch& fetch) {
  fetch.head_in = true;
  RunCallback(*fetch.state, &TransferState::on_head);
}

void FetchEngine::Resume(TransferState& state) {
  if (auto found = active_.find(&state); found != active_.end()) {
    curl_easy_pause(found->second->easy, CURLPAUSE_CONT);
    return;
  }
  bool ended = false;
  {
    std::lock_guard lock(state.mutex);
    // There is no body after a failed fetch; say so rather than leave the caller waiting.
    if (state.failed && !state.body_ended) {
      state.outcome = BodyOutcome::kReadFailed;
      state.body_error_text = state.error_text;
      state.body_ended = true;
    }
    ended = state.body_ended;
  }
  // The body ended before the caller was ready for it (an empty body, say).
  if (ended) RunCallback(state, &TransferState::on_done);
}

void FetchEngine::CollectFinished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* private_data = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &private_data);
    auto* fetch = reinterpret_cast<ActiveFetch*>(private_data);
    CURLcode result = message->data.result;
    curl_multi_remove_handle(multi_, message->easy_handle);
    if (fetch != nullptr) Finish(*fetch, result);
  }
}

bool FetchEngine::AnyHandshakeRunning() const {
  for (const auto& [key, fetch] : active_)
    if (fetch->scheme == "https" && !fetch->request_sent) return true;
  return false;
}

// libcurl bounds the whole connection phase only; the TLS handshake gets its own, shorter limit,
// counted from the moment a connection socket of the transfer is seen connected.
void FetchEngine::CheckHandshakes() {
  Clock::time_point now = Clock::now();
  for (const auto& [socket, fetch] : sockets_) {
    if (fetch->scheme != "https" || fetch->request_sent || fetch->tcp_connected) continue;
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) fetch->tcp_connected = now;
  }
  std::vector<ActiveFetch*> expired;
  for (const auto& [key, fetch] : active_) {
    if (fetch->scheme != "https" || fetch->request_sent || !fetch->tcp_connected) continue;
    if (now - *fetch->tcp_connected > settings_.tls_handshake_timeout) expired.push_back(fetch.get());
  }
  for (ActiveFetch* fetch : expired) {
    curl_multi_remove_handle(multi_, fetch->easy);
    fetch->handshake_timed_out = true;
    Finish(*fetch, CURLE_OPERATION_TIMEDOUT);
  }
}

void FetchEngine::Finish(ActiveFetch& fetch, CURLcode result) {
  if (IsAbandoned(*fetch.state)) {
    Retire(fetch);
    return;
  }
  // Whatever happened to a redirect's own body, the chain goes on.
  if (fetch.redirecting) {
    FollowRedirect(fetch);
    return;
  }
  if (!fetch.head_in) {
    // libcurl lets a connection closed inside the head pass as a complete, empty answer.
    std::string reason = fetch.handshake_timed_out ? "TLS handshake timeout"
                         : !fetch.refusal.empty()   ? fetch.refusal
                         : result == CURLE_OK       ? "unexpected EOF"
                                                    : CurlReason(fetch.easy, result, fetch.error_buffer);
    FailFetch(fetch, GetErrorText(fetch.shown_url, reason));
    return;
  }
  std::shared_ptr<TransferState> state = fetch.state;
  BodyOutcome outcome = BodyOutcome::kComplete;
  std::string reason;
  bool wanted = false;
  {
    std::lock_guard lock(state->mutex);
    Result<void> decoded = fetch.gzip ? fetch.gzip->Finish() : Result<void>();
    if (state->write_errno != 0) {
      outcome = BodyOutcome::kWriteFailed;
      reason = SystemReason(state->write_errno);
    } else if (!fetch.decode_error.empty()) {
      outcome = BodyOutcome::kReadFailed;
      reason = fetch.decode_error;
    } else if (result != CURLE_OK) {
      outcome = BodyOutcome::kReadFailed;
      reason = BodyReason(fetch.easy, result, fetch.error_buffer);
    } else if (!decoded) {
      outcome = BodyOutcome::kReadFailed;
      reason = decoded.error().message;
    }
    state->outcome = outcome;
    state->body_error_text = std::move(reason);
    state->body_ended = true;
    wanted = state->body_wanted;
  }
  Retire(fetch);
  if (wanted) RunCallback(*state, &TransferState::on_done);
}

void FetchEngine::FollowRedirect(ActiveFetch& fetch) {
  const std::string location = fetch.location;
  Result<FetchUrl> parsed = ParseFetchUrl(location);
  // A target that names its own scheme or host passes the posted address's checks first:
  // libcurl would mend what a posted address may not get away with ("http:///host/x" gains a
  // host) and reject schemes it does not know with a reason of its own.
  std::optional<Failure> refused_target;
  if (parsed && (!parsed->scheme.empty() || parsed->has_authority)) {
    Result<FetchUrl> target = CheckFetchAddress(parsed->scheme.empty() ? fetch.scheme + ":" + location : location);
    if (!target) refused_target = target.error();
  }
  std::string resolved;
  if (!refused_target) {
    Result<ResolvedLocation> next = ResolveLocation(fetch.url, location);
    if (!next) {
      FailFetch(fetch, GetErrorText(fetch.shown_url, "failed to parse Location header " + QuoteText(location) +
                                                         ": " + ParseErrorText(location, next.error().message)));
      return;
    }
    resolved = std::move(next->url);
  }

  // The referer is the address just requested, without its user part or fragment, and none at
  // all when leaving https for http.
  std::string referer;
  Result<PreparedRequest> request = refused_target ? Result<PreparedRequest>(*refused_target) : Prepare(resolved);
  if (request && !(fetch.scheme == "https" && request->scheme == "http")) {
    CURLU* previous = curl_url_dup(fetch.url);
    curl_url_set(previous, CURLUPART_USER, nullptr, 0);
    curl_url_set(previous, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(previous, CURLUPART_FRAGMENT, nullptr, 0);
    char* referer_text = nullptr;
    curl_url_get(previous, CURLUPART_URL, &referer_text, 0);
    referer = CurlText(referer_text);
    curl_url_cleanup(previous);
  }

  if (fetch.requests >= kMaxRequestsPerChain) {
    // The address shown is the Location as sent, its password masked.
    std::string shown = parsed->has_password ? ShownFetchUrl(*parsed) : location;
    if (request) curl_url_cleanup(request->url);
    FailFetch(fetch, GetErrorText(shown, "stopped after 10 redirects"));
    return;
  }
  if (!request) {
    FailFetch(fetch, request.error().message);
    return;
  }
  Vet(fetch, std::move(*request), std::move(referer));
}

void FetchEngine::FailFetch(ActiveFetch& fetch, std::string error_text) {
  std::shared_ptr<TransferState> state = fetch.state;
  state->failed = true;
  state->error_text = std::move(error_text);
  Retire(fetch);
  RunCallback(*state, &TransferState::on_head);
}

// Forgets the transfer: after this `fetch` is gone.
void FetchEngine::Retire(ActiveFetch& fetch) {
  curl_multi_remove_handle(multi_, fetch.easy);
  std::erase_if(sockets_, [&](const auto& entry) { return entry.second == &fetch; });
  active_.erase(fetch.state.get());
}

// At shutdown every transfer still running ends as failed, so that no owner waits forever.
void FetchEngine::FailAll() {
  bool closed = false;
  std::vector<FetchCommand> unstarted = mailbox_->Take(closed);
  for (FetchCommand& command : unstarted) {
    if (command.kind != FetchCommand::Kind::kStart) continue;
    command.state->failed = true;
    command.state->error_text = StoppedText(command.url);
    RunCallback(*command.state, &TransferState::on_head);
  }
  while (!active_.empty()) {
    ActiveFetch& fetch = *active_.begin()->second;
    curl_multi_remove_handle(multi_, fetch.easy);
    if (fetch.head_in) {
      std::shared_ptr<TransferState> state = fetch.state;
      bool wanted = false;
      {
        std::lock_guard lock(state->mutex);
        state->outcome = BodyOutcome::kReadFailed;
        state->body_error_text = "the fetch client has stopped";
        state->body_ended = true;
        wanted = state->body_wanted;
      }
      Retire(fetch);
      if (wanted) RunCallback(*state, &TransferState::on_done);
    } else {
      FailFetch(fetch, GetErrorText(fetch.shown_url, "the fetch client has stopped"));
    }
  }
}

}  // namespace depot
