#include "fetch/remote_fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_servers.h"
#include "support/scratch_folder.h"

namespace depot {
namespace {

using testing::HttpReply;
using testing::LoopbackHttpServer;
using testing::LoopbackReply;
using testing::LoopbackRequest;
using testing::SilentServer;
using BodyOutcome = RemoteTransfer::BodyOutcome;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // far beyond any loopback exchange; only a fault waits this long

// "decoded on the fly\n" four times, gzip-compressed.
const std::string kGzipBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x4d\xce\x4f\x49\x4d\x51\xc8\xcf\x53\x28\xc9\x48\x55\x48"
    "\xcb\xa9\xe4\x4a\x21\x57\x08\x00\x53\x14\x9c\x8e\x4c\x00\x00\x00",
    42);

// A one-shot signal from the fetch thread.
class Latch {
 public:
  std::function<void()> Callback() {
    return [promise = promise_] { promise->set_value(); };
  }
  bool Wait(std::chrono::milliseconds patience = kPatience) { return future_.wait_for(patience) == std::future_status::ready; }

 private:
  std::shared_ptr<std::promise<void>> promise_ = std::make_shared<std::promise<void>>();
  std::future<void> future_ = promise_->get_future();
};

std::string ReadAll(int fd) {
  std::string content;
  char buffer[4096];
  ssize_t n;
  for (off_t offset = 0; (n = ::pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n) content.append(buffer, n);
  return content;
}

struct FetchResult {
  bool failed = false;
  std::string error_text;
  BodyOutcome outcome = BodyOutcome::kComplete;
  std::string body_error_text;
  int write_errno = 0;
  std::string body;
};

// Fetches url the way the endpoint does: waits for the head, then streams the body into fd
// (a fresh in-memory file when none is given).
FetchResult Fetch(RemoteFetcher& fetcher, const std::string& url, int fd = -1) {
  FetchResult result;
  Latch head;
  std::shared_ptr<RemoteTransfer> transfer = fetcher.Start(url, head.Callback());
  if (!head.Wait()) {
    ADD_FAILURE() << "no head for " << url;
    return result;
  }
  result.failed = transfer->Failed();
  result.error_text = transfer->ErrorText();
  if (result.failed) return result;
  int own_fd = fd < 0 ? ::memfd_create("body", MFD_CLOEXEC) : -1;
  Latch done;
  transfer->ReceiveBody(fd < 0 ? own_fd : fd, done.Callback());
  if (!done.Wait()) {
    ADD_FAILURE() << "no end of body for " << url;
  } else {
    result.outcome = transfer->Outcome();
    result.body_error_text = transfer->BodyErrorText();
    result.write_errno = transfer->WriteErrno();
    if (own_fd >= 0) result.body = ReadAll(own_fd);
  }
  if (own_fd >= 0) ::close(own_fd);
  return result;
}

// Every helper here listens on loopback, which only an operator's FetchAllowPrivate lets through.
FetchSettings DirectSettings() {
  FetchSettings settings;
  settings.allow_private = true;
  return settings;
}

std::string NumberedPath(std::size_t number) {
  std::string path = "/";
  path.append(std::to_string(number));
  return path;
}

TEST(RemoteFetchTest, StoresTheFinalAnswerBodyAsHandedOver) {
  struct Case {
    const char* name;
    LoopbackReply reply;
    std::string expected_body;
  };
  std::vector<Case> cases = {
      {"ok page", HttpReply(200, "hello, world"), "hello, world"},
      {"not found page", HttpReply(404, "<h1>not here</h1>"), "<h1>not here</h1>"},
      {"server error page", HttpReply(500, "oops"), "oops"},
      {"empty body", HttpReply(200, ""), ""},
      {"gzip body", HttpReply(200, kGzipBody, {"Content-Encoding: gzip"}), std::string(
                                                                             "decoded on the fly\ndecoded on the fly\n"
                                                                             "decoded on the fly\ndecoded on the fly\n")},
      {"chunked body", {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
       "hello world"},
      {"body until close", {.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", .close = true},
       "to the end"},
      {"interim answer first", {.bytes = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal"},
       "real"},
  };
  LoopbackHttpServer server([&](const LoopbackRequest& request) {
    return cases.at(std::stoul(request.target.substr(1))).reply;
  });
  RemoteFetcher fetcher(DirectSettings());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    FetchResult result = Fetch(fetcher, server.Url(NumberedPath(i)));
    ASSERT_FALSE(result.failed) << result.error_text;
    EXPECT_EQ(result.outcome, BodyOutcome::kComplete) << result.body_error_text;
    EXPECT_EQ(result.body, cases[i].expected_body);
  }
}

TEST(RemoteFetchTest, SendsAPlainGetWithItsOwnHeadersAndReusesTheConnection) {
  LoopbackHttpServer server([](const LoopbackRequest&) { return HttpReply(200, "ok"); });
  RemoteFetcher fetcher(DirectSettings());
  ASSERT_EQ(Fetch(fetcher, server.Url("/first?x=1")).body, "ok");
  ASSERT_EQ(Fetch(fetcher, server.Url("/second")).body, "ok");

  std::vector<LoopbackRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const LoopbackRequest& first = requests[0];
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/first?x=1");
  EXPECT_EQ(first.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(first.Header("User-Agent"), "depot/1.0");
  EXPECT_EQ(first.Header("Referer"), std::nullopt);
  EXPECT_EQ(first.Header("Cookie"), std::nullopt);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(server.ConnectionCount(), 1) << "the idle connection was not reused";
}

// /hop/N answers with a redirect to /hop/N-1 (cycling through the redirect codes) and
// /hop/0 with the final page.
LoopbackReply RedirectChain(const LoopbackRequest& request) {
  static const int kCodes[] = {301, 302, 303, 307, 308};
  if (request.target == "/nowhere") return HttpReply(302, "moved, but not saying where");
  int hops = std::stoi(request.target.substr(request.target.rfind('/') + 1));
  if (hops == 0) return HttpReply(200, "end of chain");
  return HttpReply(kCodes[hops % 5], "redirect body", {"Location: /hop/" + std::to_string(hops - 1)});
}

TEST(RemoteFetchTest, FollowsUpToNineRedirectsWithAReferer) {
  LoopbackHttpServer server(RedirectChain);
  RemoteFetcher fetcher(DirectSettings());
  std::string start = "http://someone:secret@127.0.0.1:" + std::to_string(server.Port()) + "/hop/9";
  FetchResult result = Fetch(fetcher, start);
  ASSERT_FALSE(result.failed) << result.error_text;
  EXPECT_EQ(result.body, "end of chain");

  std::vector<LoopbackRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests[9].target, "/hop/0");
  EXPECT_EQ(requests[0].Header("Referer"), std::nullopt);
  // The user part never travels in a referer.
  EXPECT_EQ(requests[1].Header("Referer"), server.Url("/hop/9"));
  EXPECT_EQ(requests[9].Header("Referer"), server.Url("/hop/1"));
  EXPECT_EQ(server.ConnectionCount(), 1) << "redirect bodies should be drained, keeping the connection";
}

TEST(RemoteFetchTest, TenthRedirectFailsWithTheLastLocation) {
  LoopbackHttpServer server(RedirectChain);
  RemoteFetcher fetcher(DirectSettings());
  FetchResult result = Fetch(fetcher, server.Url("/hop/10"));
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.error_text, R"(Get "/hop/0": stopped after 10 redirects)");
  EXPECT_EQ(server.Requests().size(), 10u);
}

TEST(RemoteFetchTest, RedirectWithoutLocationIsTheFinalAnswer) {
  LoopbackHttpServer server(RedirectChain);
  RemoteFetcher fetcher(DirectSettings());
  FetchResult result = Fetch(fetcher, server.Url("/nowhere"));
  ASSERT_FALSE(result.failed) << result.error_text;
  EXPECT_EQ(result.body, "moved, but not saying where");
}

TEST(RemoteFetchTest, FailuresBeforeTheHeadFailTheFetchAndAfterItTheBody) {
  struct Case {
    const char* name;
    std::string reply;
    bool fetch_fails;
    std::string body_error;  // checked when not empty
    std::string partial_body;
  };
  const std::vector<Case> cases = {
      {"cut inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true, "", ""},
      {"nothing at all", "", true, "", ""},
      {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", false,
       "unexpected EOF", "only this"},
      {"chunked body cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false, "", "hello"},
      {"corrupt gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\nnot gzip at all",
       false, "", ""},
  };
  LoopbackHttpServer server([&](const LoopbackRequest& request) {
    return LoopbackReply{.bytes = cases.at(std::stoul(request.target.substr(1))).reply, .close = true};
  });
  RemoteFetcher fetcher(DirectSettings());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string url = server.Url(NumberedPath(i));
    FetchResult result = Fetch(fetcher, url);
    if (cases[i].fetch_fails) {
      EXPECT_TRUE(result.failed);
      EXPECT_TRUE(result.error_text.starts_with("Get \"" + url + "\": ")) << result.error_text;
      EXPECT_GT(result.error_text.size(), url.size() + 8) << "the reason is missing";
      continue;
    }
    ASSERT_FALSE(result.failed) << result.error_text;
    EXPECT_EQ(result.outcome, BodyOutcome::kReadFailed);
    EXPECT_FALSE(result.body_error_text.empty());
    if (!cases[i].body_error.empty()) {
      EXPECT_EQ(result.body_error_text, cases[i].body_error);
    }
    EXPECT_EQ(result.body, cases[i].partial_body);
  }
}

TEST(RemoteFetchTest, RejectedAddressesGiveTheirErrorTexts) {
  struct Case {
    std::string url;
    std::string error_text;
  };
  const std::vector<Case> cases = {
      {"", R"(Get "": unsupported protocol scheme "")"},
      {"ftp://127.0.0.1/file", R"(Get "ftp://127.0.0.1/file": unsupported protocol scheme "ftp")"},
      {"FTP://127.0.0.1/file", R"(Get "ftp://127.0.0.1/file": unsupported protocol scheme "ftp")"},
      {"example.com/file", R"(Get "example.com/file": unsupported protocol scheme "")"},
      {"localhost:8080/file", R"(Get "localhost:8080/file": unsupported protocol scheme "localhost")"},
      {"http:///x", R"(Get "http:///x": http: no Host in request URL)"},
      {"https://user@/x", R"(Get "https://user@/x": http: no Host in request URL)"},
      {"ftp://user:secret@127.0.0.1/x", R"(Get "ftp://user:***@127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"http://127.0.0.1/%zz", R"(parse "http://127.0.0.1/%zz": invalid URL escape "%zz")"},
      {"http://127.0.0.1/50%", R"(parse "http://127.0.0.1/50%": invalid URL escape "%")"},
      {"http://127.0.0.1:8o/", R"(parse "http://127.0.0.1:8o/": invalid port ":8o" after host)"},
      {"http://127.0.0.1:65536/", R"(parse "http://127.0.0.1:65536/": invalid port ":65536" after host)"},
      {"http://127.0.0.1/a\x01", R"(parse "http://127.0.0.1/a\x01": invalid control character in URL)"},
      {"http://two words/", R"(parse "http://two words/": invalid character " " in host name)"},
      {":no-scheme", R"(parse ":no-scheme": missing protocol scheme)"},
  };
  RemoteFetcher fetcher(DirectSettings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FetchResult result = Fetch(fetcher, c.url);
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.error_text, c.error_text);
  }
}

TEST(RemoteFetchTest, RefusedConnectionNamesTheAddressWithItsPasswordMasked) {
  int port = testing::UnusedLoopbackPort();
  RemoteFetcher fetcher(DirectSettings());
  FetchResult result = Fetch(fetcher, "http://someone:secret@127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_TRUE(result.failed);
  std::string prefix = "Get \"http://someone:***@127.0.0.1:" + std::to_string(port) + "/x\": ";
  EXPECT_TRUE(result.error_text.starts_with(prefix)) << result.error_text;
  EXPECT_NE(result.error_text.find("connection refused"), std::string::npos) << result.error_text;
  EXPECT_EQ(result.error_text.find("secret"), std::string::npos) << result.error_text;
}

TEST(RemoteFetchTest, AskingForTheBodyOfAFailedFetchEndsAtOnce) {
  RemoteFetcher fetcher(DirectSettings());
  Latch head;
  std::shared_ptr<RemoteTransfer> transfer = fetcher.Start("", head.Callback());
  ASSERT_TRUE(head.Wait());
  ASSERT_TRUE(transfer->Failed());
  Latch done;
  transfer->ReceiveBody(-1, done.Callback());
  ASSERT_TRUE(done.Wait()) << "a caller asking for the body anyway was left waiting";
  EXPECT_EQ(transfer->Outcome(), BodyOutcome::kReadFailed);
  EXPECT_EQ(transfer->BodyErrorText(), transfer->ErrorText());
}

TEST(RemoteFetchTest, WriteFailureIsReportedWithItsErrno) {
  LoopbackHttpServer server([](const LoopbackRequest&) { return HttpReply(200, "cannot be written"); });
  testing::ScratchFolder scratch;
  const std::string path = scratch / "read-only";
  ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0644));
  int read_only = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  RemoteFetcher fetcher(DirectSettings());
  FetchResult result = Fetch(fetcher, server.Url("/"), read_only);
  ::close(read_only);
  ASSERT_FALSE(result.failed) << result.error_text;
  EXPECT_EQ(result.outcome, BodyOutcome::kWriteFailed);
  EXPECT_EQ(result.write_errno, EBADF);
  EXPECT_EQ(result.body_error_text, "bad file descriptor");
}

class TlsFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates_ = testing::MakeThrowawayCertificates(scratch_.path());
    ASSERT_TRUE(certificates_.has_value()) << "openssl could not make the test certificates; see "
                                           << (scratch_ / "openssl.log");
  }
  FetchSettings TrustingSettings() const {
    FetchSettings settings = DirectSettings();
    settings.ca_file = certificates_->ca_file;
    return settings;
  }

  testing::ScratchFolder scratch_;
  std::optional<testing::ThrowawayCertificates> certificates_;
};

TEST_F(TlsFetchTest, VerifiesTheServerAgainstTheConfiguredRoots) {
  LoopbackHttpServer server([](const LoopbackRequest&) { return HttpReply(200, "over tls"); }, certificates_->server);

  RemoteFetcher system_roots(DirectSettings());
  FetchResult untrusted = Fetch(system_roots, server.Url("/x"));
  EXPECT_TRUE(untrusted.failed);
  EXPECT_TRUE(untrusted.error_text.starts_with("Get \"" + server.Url("/x") + "\": ")) << untrusted.error_text;
  EXPECT_NE(untrusted.error_text.find("certificate"), std::string::npos) << untrusted.error_text;

  RemoteFetcher trusting(TrustingSettings());
  FetchResult trusted = Fetch(trusting, server.Url("/x"));
  ASSERT_FALSE(trusted.failed) << trusted.error_text;
  EXPECT_EQ(trusted.body, "over tls");
}

TEST_F(TlsFetchTest, LeavingHttpsForHttpSendsNoReferer) {
  LoopbackHttpServer plain([](const LoopbackRequest&) { return HttpReply(200, "plain end"); });
  LoopbackHttpServer secure(
      [&](const LoopbackRequest&) { return HttpReply(302, "", {"Location: " + plain.Url("/landing")}); },
      certificates_->server);
  RemoteFetcher fetcher(TrustingSettings());
  FetchResult result = Fetch(fetcher, secure.Url("/leave"));
  ASSERT_FALSE(result.failed) << result.error_text;
  EXPECT_EQ(result.body, "plain end");
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_EQ(plain.Requests()[0].Header("Referer"), std::nullopt);
}

TEST_F(TlsFetchTest, HandshakeHasItsOwnLimitButTheAnswerHasNone) {
  FetchSettings settings = TrustingSettings();
  settings.tls_handshake_timeout = 300ms;
  RemoteFetcher fetcher(settings);

  SilentServer silent;
  auto started = std::chrono::steady_clock::now();
  FetchResult stalled = Fetch(fetcher, silent.Url("/x", "https"));
  EXPECT_TRUE(stalled.failed);
  EXPECT_EQ(stalled.error_text, "Get \"" + silent.Url("/x", "https") + "\": TLS handshake timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  LoopbackHttpServer slow(
      [](const LoopbackRequest&) {
        LoopbackReply reply = HttpReply(200, "worth the wait");
        reply.delay = 900ms;
        return reply;
      },
      certificates_->server);
  FetchResult waited = Fetch(fetcher, slow.Url("/slow"));
  ASSERT_FALSE(waited.failed) << waited.error_text;
  EXPECT_EQ(waited.body, "worth the wait");
}

TEST(RemoteFetchTest, ProxyIsUsedForRemoteHostsButNeverForLoopback) {
  LoopbackHttpServer proxy([](const LoopbackRequest&) { return HttpReply(200, "from the proxy"); });
  LoopbackHttpServer direct([](const LoopbackRequest&) { return HttpReply(200, "direct"); });
  FetchSettings settings = DirectSettings();
  settings.http_proxy = "127.0.0.1:" + std::to_string(proxy.Port());  // no scheme: an HTTP proxy
  const std::string remote = "http://depot-proxy-test.localhost/x";

  RemoteFetcher fetcher(settings);
  FetchResult proxied = Fetch(fetcher, remote);
  ASSERT_FALSE(proxied.failed) << proxied.error_text;
  EXPECT_EQ(proxied.body, "from the proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, remote);

  EXPECT_EQ(Fetch(fetcher, direct.Url("/y")).body, "direct");
  EXPECT_EQ(proxy.Requests().size(), 1u) << "a loopback address went through the proxy";

  FetchSettings listed = settings;
  listed.no_proxy = "depot-proxy-test.localhost";
  RemoteFetcher bypassing(listed);
  FetchResult unresolvable = Fetch(bypassing, remote);
  EXPECT_TRUE(unresolvable.failed) << "a host listed in NO_PROXY went through the proxy";
  EXPECT_EQ(proxy.Requests().size(), 1u);

  FetchSettings cgi = settings;
  cgi.cgi = true;
  RemoteFetcher refusing(cgi);
  FetchResult refused = Fetch(refusing, remote);
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.error_text, "Get \"" + remote + "\": refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// By default only the proxy may be loopback: every destination below is internal.
TEST(RemoteFetchTest, DirectInternalDestinationsAreRefusedBeforeConnecting) {
  LoopbackHttpServer server([](const LoopbackRequest&) { return HttpReply(200, "should never be read"); });
  const std::string port = std::to_string(server.Port());
  RemoteFetcher fetcher(FetchSettings{});
  struct Case {
    std::string url;
    std::string address;  // as the refusal names it; "" when the resolver may pick either family
  } cases[] = {
      {"http://127.0.0.1:" + port + "/x", "127.0.0.1"},
      {"http://127.0.0.2:" + port + "/x", "127.0.0.2"},
      {"http://[::1]:" + port + "/x", "::1"},
      {"http://[::ffff:127.0.0.1]:" + port + "/x", "127.0.0.1"},
      {"http://localhost:" + port + "/x", ""},  // a name, resolved through /etc/hosts
      {"https://localhost:" + port + "/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FetchResult result = Fetch(fetcher, c.url);
    ASSERT_TRUE(result.failed);
    const std::string prefix = "Get \"" + c.url + "\": destination not allowed: ";
    EXPECT_TRUE(result.error_text.starts_with(prefix + c.address)) << result.error_text;
    EXPECT_TRUE(result.error_text.ends_with(" is an internal address (loopback)")) << result.error_text;
  }
  EXPECT_EQ(server.ConnectionCount(), 0) << "a refused destination was connected to";

  FetchSettings allowing;
  allowing.allow_private = true;
  RemoteFetcher allowed(allowing);
  EXPECT_EQ(Fetch(allowed, "http://localhost:" + port + "/x").body, "should never be read");
}

// A name that /etc/hosts maps to a loopback address, other than localhost (which never goes
// through a proxy); empty when the file has none.
std::string LoopbackNameFromHosts() {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address;
    fields >> address;
    if (!address.starts_with("127.") && address != "::1") continue;
    for (std::string name; fields >> name;)
      if (name.find("localhost") == std::string::npos) return name;
  }
  return {};
}

// Through the operator's proxy the proxy itself is trusted, and the destination handed to it is
// judged instead. The proxy here answers for every address, so nothing leaves loopback even if
// a refusal were missed: the test then fails on what the proxy saw.
TEST(RemoteFetchTest, DestinationsHandedToTheProxyAreJudgedByAddress) {
  const int unused = testing::UnusedLoopbackPort();
  const std::string loopback_target = "http://127.0.0.1:" + std::to_string(unused) + "/x";
  LoopbackHttpServer proxy([&](const LoopbackRequest& request) {
    if (request.target == "http://192.0.2.10/ok") return HttpReply(200, "public via the proxy");
    if (request.target == "http://192.0.2.10/to-private") return HttpReply(302, "", {"Location: http://10.1.2.3/inner"});
    if (request.target == "http://192.0.2.10/to-loopback") return HttpReply(302, "", {"Location: " + loopback_target});
    return HttpReply(200, "reached " + request.target);
  });
  FetchSettings settings;
  settings.http_proxy = "127.0.0.1:" + std::to_string(proxy.Port());
  RemoteFetcher fetcher(settings);

  FetchResult public_target = Fetch(fetcher, "http://192.0.2.10/ok");
  ASSERT_FALSE(public_target.failed) << public_target.error_text;
  EXPECT_EQ(public_target.body, "public via the proxy");

  struct Case {
    std::string url;
    std::string error_text;
  };
  std::vector<Case> cases = {
      {"http://10.1.2.3/x", R"(Get "http://10.1.2.3/x": destination not allowed: 10.1.2.3 is an internal address (private))"},
      {"http://169.254.169.254/latest/meta-data/",
       R"(Get "http://169.254.169.254/latest/meta-data/": destination not allowed: 169.254.169.254 is an internal address (link-local))"},
      {"http://[::ffff:192.168.0.1]:8080/",
       R"(Get "http://[::ffff:192.168.0.1]:8080/": destination not allowed: 192.168.0.1 is an internal address (private))"},
      {"http://[fd00::5]/", R"(Get "http://[fd00::5]/": destination not allowed: fd00::5 is an internal address (unique-local))"},
      {"http://[fe80::1]/", R"(Get "http://[fe80::1]/": destination not allowed: fe80::1 is an internal address (link-local))"},
      {"http://[fe80::1%25eth0]/",
       R"(Get "http://[fe80::1%25eth0]/": destination not allowed: fe80::1 is an internal address (link-local))"},
      {"http://100.100.0.1/", R"(Get "http://100.100.0.1/": destination not allowed: 100.100.0.1 is an internal address (shared))"},
      {"http://239.1.1.1/", R"(Get "http://239.1.1.1/": destination not allowed: 239.1.1.1 is an internal address (multicast))"},
      {"http://0.0.0.0/", R"(Get "http://0.0.0.0/": destination not allowed: 0.0.0.0 is an internal address (unspecified))"},
      // Numeric forms a resolver reads as 127.0.0.1 without asking anyone.
      {"http://127.1/", R"(Get "http://127.1/": destination not allowed: 127.0.0.1 is an internal address (loopback))"},
      {"http://2130706433/", R"(Get "http://2130706433/": destination not allowed: 127.0.0.1 is an internal address (loopback))"},
      {"http://192.0.2.10/to-private",
       R"(Get "http://10.1.2.3/inner": destination not allowed: 10.1.2.3 is an internal address (private))"},
      {"http://192.0.2.10/to-loopback",
       "Get \"" + loopback_target + "\": destination not allowed: 127.0.0.1 is an internal address (loopback)"},
  };
  if (std::string name = LoopbackNameFromHosts(); !name.empty()) {
    cases.push_back({"http://" + name + "/x", "Get \"http://" + name + "/x\": destination not allowed: "});
  } else {
    ADD_FAILURE() << "/etc/hosts maps no name but localhost to loopback; the resolved-name case did not run";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FetchResult result = Fetch(fetcher, c.url);
    EXPECT_TRUE(result.failed);
    EXPECT_TRUE(result.error_text.starts_with(c.error_text)) << result.error_text;
  }
  std::vector<std::string> seen;
  for (const LoopbackRequest& request : proxy.Requests()) seen.push_back(request.target);
  EXPECT_EQ(seen, (std::vector<std::string>{"http://192.0.2.10/ok", "http://192.0.2.10/to-private",
                                            "http://192.0.2.10/to-loopback"}))
      << "a refused destination reached the proxy";

  // The operator's switch lets every one of them through.
  settings.allow_private = true;
  RemoteFetcher allowing(settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FetchResult result = Fetch(allowing, c.url);
    EXPECT_EQ(result.error_text.find("not allowed"), std::string::npos) << result.error_text;
  }
  EXPECT_EQ(Fetch(allowing, "http://192.0.2.10/to-private").body, "reached http://10.1.2.3/inner");
}

TEST(RemoteFetchTest, OnlyAGzipCodingIsDecodedAndEveryOtherIsStoredAsSent) {
  const std::string deflated("\x78\x9c\x4b\x49\x4d\xcb\x49\x2c\x49\x4d\x01\x00\x0a\xe8\x02\xa8", 16);
  const std::string decoded = "decoded on the fly\ndecoded on the fly\ndecoded on the fly\ndecoded on the fly\n";
  struct Case {
    const char* coding;
    std::string body;
    std::string stored;
  } cases[] = {
      {"gzip", kGzipBody, decoded},
      {"GZip", kGzipBody, decoded},
      {"deflate", deflated, deflated},
      {"br", "\x0b\x02\x80raw brotli bytes\x03", "\x0b\x02\x80raw brotli bytes\x03"},
      {"zstd", "\x28\xb5\x2f\xfd not decoded", "\x28\xb5\x2f\xfd not decoded"},
      {"gzip, deflate", kGzipBody, kGzipBody},
      {"identity", "plain", "plain"},
  };
  LoopbackHttpServer server([&](const LoopbackRequest& request) {
    const Case& c = cases[std::stoul(request.target.substr(1))];
    return HttpReply(200, c.body, {std::string("Content-Encoding: ") + c.coding});
  });
  RemoteFetcher fetcher(DirectSettings());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].coding);
    FetchResult result = Fetch(fetcher, server.Url(NumberedPath(i)));
    ASSERT_FALSE(result.failed) << result.error_text;
    EXPECT_EQ(result.outcome, BodyOutcome::kComplete) << result.body_error_text;
    EXPECT_EQ(result.body, cases[i].stored);
  }
}

TEST(RemoteFetchTest, RedirectTargetsFailAsTheSameAddressPostedWould) {
  const int port = testing::UnusedLoopbackPort();
  const std::vector<std::string> targets = {
      "http:///127.0.0.1:" + std::to_string(port) + "/x",
      "https:///x",
      "http:/127.0.0.1/x",
      "ftp://127.0.0.1/x",
      "mailto:someone@example.com",
  };
  LoopbackHttpServer server([&](const LoopbackRequest& request) {
    return HttpReply(302, "", {"Location: " + targets.at(std::stoul(request.target.substr(1)))});
  });
  RemoteFetcher fetcher(DirectSettings());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    FetchResult posted = Fetch(fetcher, targets[i]);
    FetchResult redirected = Fetch(fetcher, server.Url(NumberedPath(i)));
    EXPECT_TRUE(posted.failed);
    EXPECT_TRUE(redirected.failed);
    EXPECT_EQ(redirected.error_text, posted.error_text);
  }
  EXPECT_EQ(Fetch(fetcher, targets[0]).error_text,
            "Get \"http:///127.0.0.1:" + std::to_string(port) + "/x\": http: no Host in request URL");
  // A relative target without a host of its own keeps the one it came from.
  LoopbackHttpServer relative([](const LoopbackRequest& request) {
    if (request.target == "/start") return HttpReply(301, "", {"Location: /end"});
    return HttpReply(200, "arrived");
  });
  EXPECT_EQ(Fetch(fetcher, relative.Url("/start")).body, "arrived");
}

// Waits, boundedly, until condition holds.
template <class Condition>
bool Eventually(Condition condition) {
  for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(RemoteFetchTest, StalledRemotesDoNotHoldUpOtherFetches) {
  SilentServer stalled;
  LoopbackHttpServer prompt([](const LoopbackRequest&) { return HttpReply(200, "prompt"); });
  RemoteFetcher fetcher(DirectSettings());
  std::atomic<int> heads{0};
  std::vector<std::shared_ptr<RemoteTransfer>> waiting;
  for (int i = 0; i < 50; ++i) waiting.push_back(fetcher.Start(stalled.Url(NumberedPath(i)), [&] { ++heads; }));
  ASSERT_TRUE(Eventually([&] { return stalled.ConnectionCount() == 50; })) << stalled.ConnectionCount();

  auto started = std::chrono::steady_clock::now();
  FetchResult result = Fetch(fetcher, prompt.Url("/"));
  EXPECT_EQ(result.body, "prompt");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(heads.load(), 0);
  waiting.clear();  // abandons them
  EXPECT_EQ(heads.load(), 0);
}

TEST(RemoteFetchTest, AbandonedTransferCallsNothingAndStopsWriting) {
  LoopbackHttpServer server([](const LoopbackRequest& request) {
    if (request.target == "/late") {
      LoopbackReply reply = HttpReply(200, "late");
      reply.delay = 200ms;
      return reply;
    }
    // A head and a first piece at once, then a piece every 20 ms for two seconds.
    LoopbackReply reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 102400\r\n\r\n" + std::string(1024, 'a')};
    reply.trickle.assign(99, std::string(1024, 'b'));
    return reply;
  });
  RemoteFetcher fetcher(DirectSettings());

  std::atomic<bool> head_called{false};
  std::shared_ptr<RemoteTransfer> before_head = fetcher.Start(server.Url("/late"), [&] { head_called = true; });
  before_head->Abandon();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(head_called.load());

  Latch head;
  std::shared_ptr<RemoteTransfer> streaming = fetcher.Start(server.Url("/trickle"), head.Callback());
  ASSERT_TRUE(head.Wait());
  ASSERT_FALSE(streaming->Failed()) << streaming->ErrorText();
  int fd = ::memfd_create("body", MFD_CLOEXEC);
  std::atomic<bool> done_called{false};
  streaming->ReceiveBody(fd, [&] { done_called = true; });
  auto size = [fd] {
    struct stat info {};
    ::fstat(fd, &info);
    return info.st_size;
  };
  ASSERT_TRUE(Eventually([&] { return size() > 2048; }));
  streaming->Abandon();
  off_t at_abandon = size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(size(), at_abandon) << "the body was still written after Abandon returned";
  EXPECT_LT(at_abandon, 102400);
  EXPECT_FALSE(done_called.load());
  ::close(fd);

  // The fetcher is unharmed.
  EXPECT_EQ(Fetch(fetcher, server.Url("/late")).body, "late");
}

TEST(RemoteFetchTest, OwnerMayDropTheTransferInsideItsCallback) {
  LoopbackHttpServer server([](const LoopbackRequest&) { return HttpReply(200, std::string(256 * 1024, 'x')); });
  RemoteFetcher fetcher(DirectSettings());
  struct Holder {
    std::mutex mutex;
    std::shared_ptr<RemoteTransfer> transfer;
  };
  auto holder = std::make_shared<Holder>();
  Latch dropped;
  {
    std::lock_guard lock(holder->mutex);
    holder->transfer = fetcher.Start(server.Url("/"), [holder, signal = dropped.Callback()] {
      std::shared_ptr<RemoteTransfer> last;
      {
        std::lock_guard lock(holder->mutex);
        last = std::move(holder->transfer);
      }
      last.reset();  // the last reference goes away on the fetch thread, mid-answer
      signal();
    });
  }
  ASSERT_TRUE(dropped.Wait());
  EXPECT_EQ(Fetch(fetcher, server.Url("/")).body.size(), 256u * 1024);
}

TEST(RemoteFetchTest, StoppingTheFetcherFailsWhatIsStillWaiting) {
  SilentServer stalled;
  Latch head;
  std::shared_ptr<RemoteTransfer> transfer;
  {
    RemoteFetcher fetcher(DirectSettings());
    transfer = fetcher.Start(stalled.Url("/"), head.Callback());
    ASSERT_TRUE(Eventually([&] { return stalled.ConnectionCount() == 1; }));
  }
  ASSERT_TRUE(head.Wait(0ms));
  EXPECT_TRUE(transfer->Failed());
  EXPECT_EQ(transfer->ErrorText(), "Get \"" + stalled.Url("/") + "\": the fetch client has stopped");
}

}  // namespace
}  // namespace depot
