#pragma once
// Servers on 127.0.0.1 for tests that make outbound requests: a scripted HTTP (or HTTPS) server,
// a server that accepts connections and never says a word, and a throwaway certificate
// authority made with the openssl command line. Each server stops and joins its threads when
// destroyed, waking any connection it holds.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace depot::testing {

struct LoopbackRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL when the server acts as a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // by Content-Length

  // The first value of the header (name compared without case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// What the server does with one request.
struct LoopbackReply {
  std::string bytes{};                 // written as they stand: status line, headers, body
  std::chrono::milliseconds delay{0};  // waited before writing
  std::vector<std::string> trickle{};  // further pieces, each written after trickle_gap
  std::chrono::milliseconds trickle_gap{20};
  bool close = false;                  // close the connection after writing
  bool stall = false;                  // after writing, hold the connection silently until the server stops
};

// A complete answer with a Content-Length header, after the given extra header lines
// ("Name: value"). The reason phrase is "Status".
LoopbackReply HttpReply(int status, std::string_view body, const std::vector<std::string>& header_lines = {});

struct TlsIdentity {
  std::string certificate_file;  // PEM
  std::string key_file;          // PEM
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

  // Serves on an ephemeral port; HTTPS with the identity when one is given. The handler runs on
  // the connection's own thread.
  explicit LoopbackHttpServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" (or https) followed by path.
  std::string Url(std::string_view path) const;
  // Every request received so far, in order.
  std::vector<LoopbackRequest> Requests() const;
  int ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Accepts connections and holds them open without reading or writing until destroyed: a remote
// that stalls before its answer (or before its TLS handshake).
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int Port() const;
  std::string Url(std::string_view path, std::string_view scheme = "http") const;
  int ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (bound for a moment, then released).
int UnusedLoopbackPort();

// A certificate authority and a server certificate for 127.0.0.1 and localhost signed by it,
// written into folder with the openssl command line; nullopt when openssl failed.
struct ThrowawayCertificates {
  std::string ca_file;
  TlsIdentity server;
};
std::optional<ThrowawayCertificates> MakeThrowawayCertificates(const std::string& folder);

}  // namespace depot::testing
