#include "server/http_connection.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>

#include "config/pipeline_mode.h"
#include "http/http_date.h"
#include "server/connection_gate.h"
#include "server/connection_limits.h"
#include "server/connection_watch.h"
#include "server/io_threads.h"
#include "server/stack_pool.h"
#include "server/request_context.h"
#include "server/request_parser.h"
#include "server/router.h"
#include "server/socket_write.h"
#include "http/url_path.h"
#include "base/system_error_text.h"

namespace depot {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A request line and header block larger than this is refused with 431.
constexpr std::uint32_t kHeaderLimit = 1048576 + 4096;
// A body the handler left unread is drained up to this many bytes; past it the connection closes.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// File bytes handed to one sendfile call, and how many go out before other connections get a turn.
constexpr std::uint64_t kSendfileStep = 2 * 1024 * 1024;
constexpr std::uint64_t kSendfileYieldEvery = 16 * 1024 * 1024;
// Largest body read handed to the socket at once.
constexpr std::size_t kBodyReadChunk = 256 * 1024;
// A connection waiting for its next request keeps a read buffer of at most this size: the next
// request head usually fits, and an idle connection stays small.
constexpr std::size_t kParkedBuffer = 1024;
// Chunked framing held unparsed at most: a chunk-size line with its extensions, or the trailer
// fields. Beyond it the body is refused, so framing bytes never cost memory.
constexpr std::size_t kChunkFramingLimit = 8 * 1024;

std::string EndpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::string ErrorReason(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return SystemReason(ec.value());
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

// A body whose chunked framing is broken: the request is answered 400 and the connection closes.
Failure MalformedBody(std::string_view what) {
  return Failure{"malformed chunked request body: " + std::string(what), std::make_error_code(std::errc::bad_message)};
}

class HttpConnection final : public Exchange, public WatchedConnection {
 public:
  HttpConnection(tcp::socket socket, const Router& router, const ConnectionLimits& limits, IoWorker& worker,
                 ConnectionGate& gate)
      : socket_(std::move(socket)), router_(router), limits_(limits), worker_(worker), gate_(gate) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Every read and write is tried at once; the coroutine waits only when the socket is not ready.
    socket_.non_blocking(true, ec);
    socket_.native_non_blocking(true, ec);
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) peer_text_ = EndpointText(peer);
    auto local = socket_.local_endpoint(ec);
    if (!ec) local_text_ = EndpointText(local);
    worker_.watch.Add(*this);
  }

  ~HttpConnection() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
    worker_.watch.Remove(*this);
    gate_.Leave();
  }

  // Waits for the client's next bytes without a stack: the pending read owns the connection, and
  // the coroutine that serves them starts when they arrive. Ends the connection instead when the
  // stop has begun and it has served a request.
  static void Park(std::unique_ptr<HttpConnection> self) {
    HttpConnection& c = *self;
    if (c.stopping_ && c.served_one_) return;
    std::int64_t deadline = CoarseNowMs() + (c.served_one_ ? c.limits_.keep_alive_idle : c.limits_.head).count();
    // Even once the stop has begun, a new connection is read: its request may be on its way.
    if (c.stopping_) deadline = std::min(deadline, c.last_call_ms_);
    if (c.buffer_.capacity() > kParkedBuffer) c.buffer_ = beast::flat_buffer();
    c.head_deadline_ = kNever;
    c.idle_ = true;
    c.deadline_ms = deadline;
    auto space = c.buffer_.prepare(kParkedBuffer);
    c.socket_.async_read_some(space, [self = std::move(self)](const boost::system::error_code& ec, std::size_t got) mutable {
      HttpConnection& c = *self;
      c.idle_ = false;
      c.deadline_ms = kNever;
      if (c.expired_) return c.ReportHeadExit(asio::error::timed_out);
      if (ec) return c.ReportHeadExit(ec == asio::error::eof ? http::error::end_of_stream : ec);
      c.buffer_.commit(got);
      Resume(std::move(self));
    });
  }

 private:
  // Serves what has arrived in a coroutine with a stack from the thread's pool.
  static void Resume(std::unique_ptr<HttpConnection> self) {
    IoWorker& worker = self->worker_;
    const std::string peer = self->peer_text_;
    try {
      asio::spawn(
          worker.context, std::allocator_arg, PooledStack(worker.stacks),
          [self = std::move(self)](asio::yield_context yield) mutable { Serve(self, yield); }, asio::detached);
    } catch (const std::exception& failure) {
      // No stack to be had (no memory, most likely): this connection ends, the others go on.
      PrintDebugLine("http: connection " + peer + " ended by a failure: " + failure.what());
    }
  }

  static void Serve(std::unique_ptr<HttpConnection>& self, asio::yield_context& yield) {
    HttpConnection& c = *self;
    c.yield_ = &yield;
    try {
      const bool wait_for_more = c.ServeRequests();
      c.yield_ = nullptr;
      if (wait_for_more) Park(std::move(self));
    } catch (const std::exception& failure) {
      // A failure outside any handler (no memory, most likely) ends this connection only.
      PrintDebugLine("http: connection " + c.peer_text_ + " ended by a failure: " + failure.what());
    }
  }  // the connection closes here unless it was parked

  // Serves the requests the buffer starts; gives whether the connection stays open and waits for
  // the next one (the buffer is then empty).
  bool ServeRequests() {
    for (;;) {
      Request request;
      request.headers.Reserve(16);
      StartParser(request);
      boost::system::error_code ec = ReadHead();
      if (ec) {
        if (ec == http::error::header_limit)
          Refuse("431 Request Header Fields Too Large");
        else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message)
          Refuse("400 Bad Request");
        ReportHeadExit(ec);
        return false;
      }
      if (auto problem = ReadRequestHead(request); !problem.empty()) {
        Refuse(problem);
        return false;
      }
      if (auto expectation = RequestedExpectation(request); expectation == Expectation::kUnsupported) {
        Refuse("417 Expectation Failed");
        return false;
      } else {
        expect_continue_ = expectation == Expectation::kContinue;
      }
      bool keep_open = false;
      {
        RequestContext ctx(request, *this);
        if (!parser_->keep_alive()) ctx.SetCloseAfterReply();
        router_.Dispatch(ctx);
        keep_open = !ctx.CloseAfterReply() && !broken_ && !stopping_ && DrainBody();
      }  // the request's form state and temporary files go here
      parser_.reset();
      served_one_ = true;
      if (!keep_open) return false;
      if (buffer_.size() == 0) return true;
    }
  }

 public:
  // ---- Exchange
  Result<std::size_t> ReadBody(std::span<char> out) override {
    if (body_kind_ == BodyKind::kNone || out.empty()) return std::size_t{0};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::string_view pieces[1] = {kContinue};
      if (auto ec = WriteAll(pieces)) return ReadFailure(ec);
    }
    if (body_malformed_) return MalformedBody("already refused");
    if (out.size() > kBodyReadChunk) out = out.first(kBodyReadChunk);
    return body_kind_ == BodyKind::kLength ? ReadLengthBody(out) : ReadChunkedBody(out);
  }

  Result<void> Write(std::span<const std::string_view> pieces) override {
    if (broken_) return WriteFailure(asio::error::broken_pipe);
    if (auto ec = WriteAll(pieces)) return WriteFailure(ec);
    return {};
  }

  Result<void> WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    if (broken_) return WriteFailure(asio::error::broken_pipe);
    auto position = static_cast<off_t>(offset);
    std::uint64_t sent_since_yield = 0;
    while (length > 0) {
      ssize_t sent = ::sendfile(socket_.native_handle(), fd, &position,
                                static_cast<std::size_t>(std::min<std::uint64_t>(length, kSendfileStep)));
      if (sent > 0) {
        length -= static_cast<std::uint64_t>(sent);
        // A fast reader never makes the socket wait; step aside now and then so that the other
        // connections of this thread are served meanwhile.
        sent_since_yield += static_cast<std::uint64_t>(sent);
        if (sent_since_yield >= kSendfileYieldEvery && length > 0) {
          sent_since_yield = 0;
          asio::post(*yield_);
        }
        continue;
      }
      if (sent == 0) return Failure{"sendfile: file shorter than expected", {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        return WriteFailure(boost::system::error_code(errno, boost::system::system_category()));
      }
      if (auto ec = WaitFor(tcp::socket::wait_write, CoarseNowMs() + limits_.write_stall.count())) return WriteFailure(ec);
    }
    return {};
  }

  void Await(const std::function<void(std::function<void()>)>& start) override {
    asio::async_initiate<asio::yield_context, void()>(
        [&start](auto handler) {
          using HandlerType = decltype(handler);
          auto shared = std::make_shared<HandlerType>(std::move(handler));
          start([shared] {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared] { std::move (*shared)(); });
          });
        },
        *yield_);
  }

  bool ReplyEndsConnection() const override {
    if (stopping_ || body_malformed_) return true;
    if (body_kind_ == BodyKind::kNone || parser_->is_done()) return false;
    if (expect_continue_ && !continue_sent_) return true;
    return body_kind_ == BodyKind::kLength && length_remaining_ > kDrainLimit;
  }

 private:
  enum class BodyKind { kNone, kLength, kChunked };

  // ---- WatchedConnection
  void Expire() override {
    expired_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  // A kept-alive connection waiting between requests closes now. A new one has not sent its first
  // request yet, though its client (a proxy, most often) may already have written it: closing would
  // reset it unanswered, so it gets a short last call, and its reply announces the close.
  void StopWhenIdle() override {
    stopping_ = true;
    last_call_ms_ = CoarseNowMs() + limits_.last_call.count();
    if (!idle_) return;
    if (served_one_) Expire();
    else deadline_ms = std::min(deadline_ms, last_call_ms_);
  }

  void StartParser(Request& request) {
    parser_.emplace(request);
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
  }

  // Waits until the socket is ready, or the deadline (coarse milliseconds) passes.
  boost::system::error_code WaitFor(tcp::socket::wait_type what, std::int64_t deadline) {
    if (expired_) return asio::error::timed_out;
    deadline_ms = deadline;
    boost::system::error_code ec;
    socket_.async_wait(what, (*yield_)[ec]);
    deadline_ms = kNever;
    if (expired_) return asio::error::timed_out;
    return ec;
  }

  // One line in the debug mode for a connection that ends while its next head is read; a client
  // that closes between requests, or an idle one the stop closes, is the ordinary end.
  void ReportHeadExit(const boost::system::error_code& ec) {
    if (!IsDebugMode() || ec == http::error::end_of_stream) return;
    if (ec == asio::error::timed_out && stopping_ && buffer_.size() == 0) return;
    std::string reason = ec == asio::error::timed_out
                             ? (head_deadline_ == kNever ? "idle limit reached" : "request head not complete in time")
                             : ErrorReason(ec);
    PrintDebugLine("http: connection " + peer_text_ + " ended reading a request head: " + reason);
  }
  // Completes `request` from the parsed head and sets how its body is framed; a non-empty result
  // is the status line of a refusal.
  std::string ReadRequestHead(Request& request) {
    request.peer_address = peer_text_;
    if (std::string problem = CompleteRequestHead(request); !problem.empty()) return problem;

    expect_continue_ = false;
    continue_sent_ = false;
    if (parser_->is_done()) {
      // A coding we accepted that the parser did not take as chunked: never read its body as requests.
      if (request.Header("Transfer-Encoding") != nullptr) return "400 Bad Request: unreadable Transfer-Encoding";
      body_kind_ = BodyKind::kNone;
    } else if (parser_->chunked()) {
      body_kind_ = BodyKind::kChunked;
    } else {
      body_kind_ = BodyKind::kLength;
      length_remaining_ = parser_->content_length().value_or(0);
      if (length_remaining_ == 0) body_kind_ = BodyKind::kNone;
    }
    return {};
  }

  // A body of known length bypasses the parser: bytes already buffered first, then straight
  // from the socket into the caller's memory, never past the end of this request's body.
  Result<std::size_t> ReadLengthBody(std::span<char> out) {
    if (length_remaining_ == 0) return std::size_t{0};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), length_remaining_));
    std::size_t got = 0;
    if (buffer_.size() > 0) {
      got = asio::buffer_copy(asio::buffer(out.data(), want), buffer_.data());
      buffer_.consume(got);
    } else {
      boost::system::error_code ec;
      got = ReadSome(asio::buffer(out.data(), want), ec, BodyDeadline());
      if (ec) return ReadFailure(ec);
    }
    length_remaining_ -= got;
    if (length_remaining_ == 0) body_kind_ = BodyKind::kNone;
    return got;
  }

  Result<std::size_t> ReadChunkedBody(std::span<char> out) {
    parser_->SetOutput(out);
    while (!parser_->is_done()) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        const std::size_t consumed = parser_->put(buffer_.data(), ec);
        buffer_.consume(consumed);
        if (parser_->used() > 0) return parser_->used();
        if (parser_->is_done()) break;
        if (ec && ec != http::error::need_more) return Malformed(ec.message());
        if (!ec && consumed > 0) continue;  // a chunk header went by; parse on
        // Whatever is left unparsed is an incomplete chunk-size line or trailer section.
        if (buffer_.size() > kChunkFramingLimit) return Malformed("chunk framing longer than 8 KiB");
      }
      if (auto ec = FillBuffer(BodyDeadline())) return ReadFailure(ec);
    }
    body_kind_ = BodyKind::kNone;
    return std::size_t{0};
  }

  // Reads until the parser holds the whole request head, whose first bytes are in the buffer; the
  // head limit counts from now.
  boost::system::error_code ReadHead() {
    head_deadline_ = CoarseNowMs() + limits_.head.count();
    for (;;) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (parser_->is_header_done()) return {};
        if (ec == http::error::bad_version &&
            ServeLaterMinorVersionAs11(std::span(static_cast<char*>(buffer_.data().data()), buffer_.size()))) {
          StartParser(parser_->request());
          continue;
        }
        if (ec && ec != http::error::need_more) return ec;
      }
      auto ec = FillBuffer(head_deadline_);
      if (ec) {
        if (ec == asio::error::eof) return parser_->got_some() || buffer_.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
        return ec;
      }
    }
  }

  // A body may wait this long for its next byte.
  std::int64_t BodyDeadline() const { return CoarseNowMs() + limits_.body_idle.count(); }

  // Appends at least one byte from the socket to the buffer.
  boost::system::error_code FillBuffer(std::int64_t deadline) {
    const std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 512, 65536);
    boost::system::error_code ec;
    std::size_t got = ReadSome(buffer_.prepare(room), ec, deadline);
    if (!ec) buffer_.commit(got);
    return ec;
  }

  // One read, waiting for the socket (until `deadline`) only when it has nothing yet.
  std::size_t ReadSome(asio::mutable_buffer into, boost::system::error_code& ec, std::int64_t deadline) {
    for (;;) {
      if (expired_) {
        ec = asio::error::timed_out;
        return 0;
      }
      std::size_t got = socket_.read_some(into, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return got;
      if ((ec = WaitFor(tcp::socket::wait_read, deadline))) return 0;
    }
  }

  boost::system::error_code WriteAll(std::span<const std::string_view> pieces) {
    return WriteEveryPiece(socket_, pieces, [this] {
      return WaitFor(tcp::socket::wait_write, CoarseNowMs() + limits_.write_stall.count());
    });
  }

  // Reads and drops what is left of the body so that the next request starts where it should.
  bool DrainBody() {
    if (body_kind_ == BodyKind::kNone) return true;
    if (expect_continue_ && !continue_sent_) return false;
    if (body_kind_ == BodyKind::kLength && length_remaining_ > kDrainLimit) return false;
    // Dropped bytes need no home of their own: one scratch area per io thread serves them all.
    thread_local std::array<char, 64 * 1024> scratch;
    std::uint64_t drained = 0;
    for (;;) {
      auto got = ReadBody(scratch);
      if (!got) return false;
      if (*got == 0) return true;
      drained += *got;
      if (drained > kDrainLimit) return false;
    }
  }

  Failure Malformed(std::string_view what) {
    body_malformed_ = true;
    return MalformedBody(what);
  }

  Failure ReadFailure(const boost::system::error_code& ec) {
    broken_ = true;
    if (ec == asio::error::eof || ec == http::error::partial_message)
      return Failure{"unexpected EOF", std::make_error_code(std::errc::connection_aborted)};
    return Failure{"read tcp " + local_text_ + "->" + peer_text_ + ": read: " + ErrorReason(ec),
                   std::error_code(ec.value(), std::generic_category())};
  }

  Failure WriteFailure(const boost::system::error_code& ec) {
    broken_ = true;
    return Failure{"write tcp " + local_text_ + "->" + peer_text_ + ": write: " + ErrorReason(ec),
                   std::error_code(ec.value(), std::generic_category())};
  }

  // A refusal written by the connection itself, before any handler: no middleware sees it, and the
  // connection closes after it.
  void Refuse(std::string_view status_line) {
    std::string_view status = status_line.substr(0, status_line.find(':'));
    std::string reply = "HTTP/1.1 " + std::string(status) +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                        "Date: " + FormatHttpDate(std::time(nullptr)) +
                        "\r\nContent-Length: " + std::to_string(status_line.size()) + "\r\n\r\n" +
                        std::string(status_line);
    std::string_view pieces[1] = {reply};
    [[maybe_unused]] auto ec = WriteAll(pieces);
  }

  tcp::socket socket_;
  const Router& router_;
  const ConnectionLimits& limits_;
  IoWorker& worker_;
  ConnectionGate& gate_;
  asio::yield_context* yield_ = nullptr;  // the coroutine serving the connection, while one does
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  BodyKind body_kind_ = BodyKind::kNone;
  std::uint64_t length_remaining_ = 0;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool broken_ = false;
  bool body_malformed_ = false;
  bool expired_ = false;   // a time limit has passed: every wait on the client fails at once
  bool stopping_ = false;  // the service stops: no request after this one
  bool idle_ = false;      // parked: waiting for the first byte of the next request
  bool served_one_ = false;
  std::int64_t last_call_ms_ = kNever;  // once stopping: when a new connection stops waiting
  std::int64_t head_deadline_ = kNever;
  std::string peer_text_;
  std::string local_text_;
};

}  // namespace

void ServeConnection(tcp::socket socket, const Router& router, const ConnectionLimits& limits, IoWorker& worker,
                     ConnectionGate& gate) {
  std::unique_ptr<HttpConnection> connection;
  try {
    connection = std::make_unique<HttpConnection>(std::move(socket), router, limits, worker, gate);
  } catch (const std::exception& failure) {
    gate.Leave();
    PrintDebugLine(std::string("http: a connection ended by a failure: ") + failure.what());
    return;
  }
  HttpConnection::Park(std::move(connection));
}

}  // namespace depot
