#include "support/loopback_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <strings.h>
#include <thread>

namespace depot::testing {
namespace {

// The accept loop rechecks the stopping flag at least this often, so destruction waits about 50 ms
// at most for the acceptor to notice it.
constexpr int kAcceptPollMs = 50;
// A head that grows past 64 KiB without its blank line ends the connection instead of being
// buffered further.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// A listening socket on 127.0.0.1 with an ephemeral port.
int ListenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free ephemeral port; getsockname below reads back which one it
  // chose.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    // On failure the caller gets -1 and port is left as it was.
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Accepts until stopping is set, polling so that the loop notices it.
template <class OnAccept>
void AcceptLoop(int listen_fd, const std::atomic<bool>& stopping, OnAccept on_accept) {
  while (!stopping.load()) {
    pollfd waiting{listen_fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the flag check instead of blocking in accept.
    if (::poll(&waiting, 1, kAcceptPollMs) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) on_accept(fd);
  }
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because strncasecmp over a.size() characters alone would accept a
  // prefix, e.g. "Content" against "Content-Length".
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The request line needs two spaces: "GET /x HTTP/1.1" gives method "GET" and target "/x", and the
// rest is dropped. Header lines without a colon are skipped, and names and values are trimmed, so
// "Host :  a " gives ("Host", "a").
std::optional<LoopbackRequest> ParseHead(std::string_view head) {
  LoopbackRequest request;
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t first_space = request_line.find(' ');
  std::size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  // A head that is only a request line leaves nothing, so the header loop does not run.
  head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
  while (!head.empty()) {
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return request;
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  // The TLS handshake runs here, on the connection's own thread; a failed handshake marks the
  // connection broken, so Serve skips the conversation but still closes the descriptor.
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_accept(ssl_) != 1) broken_ = true;
    }
  }
  // Only the SSL object is freed; the descriptor stays open for Serve to remove from open_fds and
  // close under the mutex.
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  bool Broken() const { return broken_; }

  // Reads some bytes; 0 at the end of the stream or on an error.
  std::size_t Read(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      // Negative SSL_read error codes and its zero for a closed session both become 0, so callers
      // treat any failure as the end of the stream.
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ssize_t n = ::recv(fd_, buffer, size, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      // Loops because one send or SSL_write may take only part of the bytes; MSG_NOSIGNAL keeps a
      // peer hang-up from raising SIGPIPE on the plain path.
      long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                               : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;
};

}  // namespace

// Returns a copy of the first matching value; later headers of the same name are ignored.
std::optional<std::string> LoopbackRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoringCase(key, name)) return value;
  return std::nullopt;
}

// Caller lines come first and Content-Length last: status 200, body "ok" and {"X: 1"} give
// "HTTP/1.1 200 Status", "X: 1", "Content-Length: 2", a blank line, then "ok".
LoopbackReply HttpReply(int status, std::string_view body, const std::vector<std::string>& header_lines) {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const std::string& line : header_lines) bytes.append(line).append("\r\n");
  bytes.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return LoopbackReply{.bytes = std::move(bytes)};
}

// Shared by the acceptor and all connection threads; the members below mutex are guarded by it,
// while stopping is read without it.
struct LoopbackHttpServer::Impl {
  Handler handler;
  SSL_CTX* tls = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::condition_variable stopped;
  std::vector<std::thread> connections;
  // Descriptors of connections still being served, so the destructor can shut them down and
  // unblock their reads.
  std::set<int> open_fds;
  std::vector<LoopbackRequest> requests;
  // Counts every accepted connection, including ones already closed.
  int connection_count = 0;

  // Waits for the delay, or less when the server stops; false when it stopped.
  bool Sleep(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so a stop before or during the wait yields false and
    // the caller drops the connection.
    return !stopped.wait_for(lock, delay, [&] { return stopping.load(); });
  }

  void Serve(int fd) {
    // A client that hangs up must not end the test process through SIGPIPE; writes fail instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The signal mask is per thread, so only this connection's thread is affected; TLS writes,
    // which do not pass MSG_NOSIGNAL, depend on it.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    {
      Connection connection(fd, tls);
      if (!connection.Broken()) Converse(connection);
    }
    // Erasing and closing under the mutex keeps the destructor from shutting down a descriptor
    // number that was already closed and reused.
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
    ::close(fd);
  }

  void Converse(Connection& connection) {
    std::string buffer;
    char chunk[16 * 1024];
    while (!stopping.load()) {
      std::size_t head_end;
      // Bytes left over from the previous request, such as a pipelined next request, are parsed
      // here before any new read.
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes) return;
        std::size_t n = connection.Read(chunk, sizeof chunk);
        if (n == 0) return;
        buffer.append(chunk, n);
      }
      std::optional<LoopbackRequest> request = ParseHead(std::string_view(buffer).substr(0, head_end));
      // Drops the head and its four-byte blank line, leaving any body bytes already read at the
      // front of buffer.
      buffer.erase(0, head_end + 4);
      if (!request) return;
      std::size_t body_length = 0;
      // Without a Content-Length header the body is taken as empty.
      if (auto length = request->Header("Content-Length")) body_length = std::stoul(*length);
      while (buffer.size() < body_length) {
        std::size_t n = connection.Read(chunk, sizeof chunk);
        if (n == 0) return;
        buffer.append(chunk, n);
      }
      request->body = buffer.substr(0, body_length);
      buffer.erase(0, body_length);
      {
        std::lock_guard lock(mutex);
        // The request is recorded before the handler runs, so Requests() already shows it while
        // the handler or a delay is in progress.
        requests.push_back(*request);
      }
      LoopbackReply reply = handler(*request);
      // A delay cut short by the server stopping ends the conversation without writing anything.
      if (reply.delay.count() > 0 && !Sleep(reply.delay)) return;
      if (!connection.Write(reply.bytes)) return;
      for (const std::string& piece : reply.trickle)
        if (!Sleep(reply.trickle_gap) || !connection.Write(piece)) return;
      if (reply.stall) {
        std::unique_lock lock(mutex);
        // A stall keeps the connection silent until destruction sets stopping and notifies
        // stopped.
        stopped.wait(lock, [&] { return stopping.load(); });
        return;
      }
      auto asked_close = request->Header("Connection");
      // The reply's close flag or a client "Connection: close" ends the connection; otherwise the
      // loop reads the next request on the same connection.
      if (reply.close || (asked_close && EqualsIgnoringCase(*asked_close, "close"))) return;
    }
  }
};

// With an identity, the TLS context is built from the PEM chain and key before the acceptor
// starts, so every connection thread sees it.
LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::optional<TlsIdentity> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(impl_->tls, tls->certificate_file.c_str());
    SSL_CTX_use_PrivateKey_file(impl_->tls, tls->key_file.c_str(), SSL_FILETYPE_PEM);
  }
  impl_->listen_fd = ListenOnLoopback(impl_->port);
  Impl* impl = impl_.get();
  // The lambdas capture the raw Impl pointer; the destructor joins every thread before impl_ is
  // released.
  impl_->acceptor = std::thread([impl] {
    AcceptLoop(impl->listen_fd, impl->stopping, [impl](int fd) {
      std::lock_guard lock(impl->mutex);
      ++impl->connection_count;
      impl->open_fds.insert(fd);
      // The descriptor is inserted into open_fds before the thread exists, so Serve's erase always
      // follows the insert.
      impl->connections.emplace_back([impl, fd] { impl->Serve(fd); });
    });
  });
}

// Joining the acceptor first means no connection thread can appear after connections is moved out;
// shutdown makes blocked reads return 0.
LoopbackHttpServer::~LoopbackHttpServer() {
  impl_->stopping.store(true);
  impl_->acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    connections = std::move(impl_->connections);
  }
  // Notified after the flag is set, so Sleep and stall waiters recheck their predicate, see
  // stopping and return.
  impl_->stopped.notify_all();
  for (std::thread& connection : connections) connection.join();
  ::close(impl_->listen_fd);
  if (impl_->tls != nullptr) SSL_CTX_free(impl_->tls);
}

int LoopbackHttpServer::Port() const { return impl_->port; }

std::string LoopbackHttpServer::Url(std::string_view path) const {
  std::string url = impl_->tls != nullptr ? "https" : "http";
  url.append("://127.0.0.1:").append(std::to_string(impl_->port)).append(path);
  return url;
}

std::vector<LoopbackRequest> LoopbackHttpServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy taken under the lock, so the caller can read it while connections keep
  // appending.
  return impl_->requests;
}

int LoopbackHttpServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connection_count;
}

// Held descriptors are never read or written, so the client sees a connection that stays open and
// silent.
struct SilentServer::Impl {
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<int> held;
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  impl_->listen_fd = ListenOnLoopback(impl_->port);
  Impl* impl = impl_.get();
  impl_->acceptor = std::thread([impl] {
    AcceptLoop(impl->listen_fd, impl->stopping, [impl](int fd) {
      std::lock_guard lock(impl->mutex);
      impl->held.push_back(fd);
    });
  });
}

SilentServer::~SilentServer() {
  impl_->stopping.store(true);
  impl_->acceptor.join();
  // Held sockets are closed only after the acceptor is joined, when the list can no longer change.
  for (int fd : impl_->held) ::close(fd);
  ::close(impl_->listen_fd);
}

int SilentServer::Port() const { return impl_->port; }

std::string SilentServer::Url(std::string_view path, std::string_view scheme) const {
  std::string url(scheme);
  url.append("://127.0.0.1:").append(std::to_string(impl_->port)).append(path);
  return url;
}

int SilentServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->held.size());
}

// Binds to learn a kernel-chosen port, then closes the socket so that connecting there is refused.
int UnusedLoopbackPort() {
  int port = 0;
  int fd = ListenOnLoopback(port);
  ::close(fd);
  return port;
}

// Writes the extensions file, then runs one shell command that makes a self-signed CA, a server
// key and request, and signs that request with the CA and those extensions; all openssl output
// goes to openssl.log in the folder.
std::optional<ThrowawayCertificates> MakeThrowawayCertificates(const std::string& folder) {
  {
    std::ofstream extensions(folder + "/server.ext");
    extensions << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n"
                  "authorityKeyIdentifier=keyid,issuer\n";
  }
  // Both keys are unencrypted P-256 EC keys (-nodes), so the server loads them without a
  // passphrase.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "cd '" + folder + "' && " +
      "openssl req -x509 -days 2 -subj /CN=depot-test-ca" + key + " -keyout ca.key -out ca.pem" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && " +
      "openssl req -subj /CN=127.0.0.1" + key + " -keyout server.key -out server.csr && " +
      "openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
      " -extfile server.ext -out server.pem";
  const std::string command = "( " + script + " ) >'" + folder + "/openssl.log' 2>&1";
  // Any nonzero shell status, including a missing openssl, gives nullopt; openssl.log then holds
  // the output.
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return ThrowawayCertificates{folder + "/ca.pem", {folder + "/server.pem", folder + "/server.key"}};
}

}  // namespace depot::testing
