/*
 * Implements the per-request object: it reads the body through the Exchange, builds and sends the
 * reply head, writes the body within its declared length and runs the handler chain. The head goes
 * out at most once, on the first write or on SendHeaderNow. Its framing comes from a handler-set
 * Content-Length, else from a length the caller knows, else from closing the connection. Once a
 * malformed body has been answered with 400, refused_ turns every later write into a silent
 * success.
 */
#include "server/request_context.h"

#include <charconv>
#include <ctime>

#include "base/decimal_text.h"
#include "http/http_date.h"
#include "config/pipeline_mode.h"
#include "http/status_text.h"
#include "json/compact_json.h"
#include "server/form_input.h"

namespace depot {
namespace {

// A position far past any chain's end. PassOn's loop stops, and the ++position_ after the running
// handler cannot bring it back into range.
constexpr std::int64_t kChainEnded = std::int64_t{1} << 40;

// 1xx, 204 and 304 replies carry no body, so SendHead drops their framing headers.
bool StatusHasBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The Date header value, formatted once per second per thread.
const std::string& CurrentHttpDate() {
  // Thread-local cache keyed by the whole second. The coarse clock is cheap, and its resolution is
  // enough for a header that only shows seconds.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cached_second) {
    cached_second = now.tv_sec;
    cached_text = FormatHttpDate(now.tv_sec);
  }
  return cached_text;
}

// Header values never carry a line break onto the wire.
void AppendHeaderValue(std::string& out, std::string_view value) {
  const std::size_t start = out.size();
  out.append(value);
  // A plain loop: find_first_of with a set calls memchr once per character.
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

// Empty text, a sign, trailing characters or a value beyond uint64 all give nullopt.
std::optional<std::uint64_t> ParseLength(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

RequestContext::RequestContext(const Request& request, Exchange& exchange)
    : request_(request), exchange_(exchange) {}

RequestContext::~RequestContext() = default;

std::string_view RequestContext::Param(std::string_view name) const {
  // Linear search; when a name is set twice, the earliest SetParam wins.
  for (const auto& [key, value] : params_)
    if (key == name) return value;
  return {};
}

void RequestContext::SetParam(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
}

Result<std::size_t> RequestContext::ReadBody(std::span<char> out) {
  // body_ended_ latches, so once the Exchange has reported the end it is not asked again.
  if (body_ended_ || out.empty()) return std::size_t{0};
  auto result = exchange_.ReadBody(out);
  if (result.ok() && *result == 0) body_ended_ = true;
  else if (!result.ok() && result.error().code == std::errc::bad_message) RefuseMalformedBody();
  return result;
}

void RequestContext::RefuseMalformedBody() {
  close_after_reply_ = true;
  // With the head already out nothing more can be said. The close alone ends the exchange, and
  // refused_ stays false.
  if (head_sent_) return;
  status_ = 400;
  reply_headers_.Set("Content-Type", "text/plain; charset=utf-8");
  reply_headers_.Remove("Content-Length");
  static constexpr std::string_view kBody = "400 Bad Request: malformed request body";
  // Content-Length was removed above, so SendHead announces the 39 bytes of kBody. Other headers
  // the handler set go out with it.
  [[maybe_unused]] auto sent = SendHead(kBody.size(), kBody);
  refused_ = true;
}

void RequestContext::SetHeader(std::string_view name, std::string_view value) {
  if (value.empty()) {
    reply_headers_.Remove(name);
    return;
  }
  reply_headers_.Set(name, std::string(value));
}

void RequestContext::RecordStatus(int status) {
  if (status <= 0 || status == status_ || refused_) return;
  if (head_sent_) {
    PrintDebugLine("[WARNING] Headers were already written. Wanted to override status code " +
                   std::to_string(status_) + " with " + std::to_string(status));
    return;
  }
  status_ = status;
}

Result<void> RequestContext::SendHead(std::optional<std::uint64_t> body_length,
                                      std::string_view body) {
  // Set before anything is written, so a failed write still counts as sent and no second head is
  // tried.
  head_sent_ = true;
  std::string head;
  head.reserve(1024);
  head.append(request_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendDecimal(head, status_);
  head.push_back(' ');
  std::string_view reason = StatusText(status_);
  if (reason.empty()) {
    head.append("status code ");
    AppendDecimal(head, status_);
  } else {
    head.append(reason);
  }
  head.append("\r\n");

  const bool has_body = StatusHasBody(status_);
  if (!has_body) {
    reply_headers_.Remove("Content-Length");
    reply_headers_.Remove("Transfer-Encoding");
  }
  for (const auto& field : reply_headers_.All()) {
    head.append(field.name).append(": ");
    AppendHeaderValue(head, field.value);
    head.append("\r\n");
  }
  if (!reply_headers_.Has("Date")) head.append("Date: ").append(CurrentHttpDate()).append("\r\n");

  declared_length_.reset();
  // Framing in order of precedence: a parseable Content-Length header set by the handler, then the
  // length the caller passed, then closing the connection to mark the end.
  if (has_body) {
    if (auto declared = ParseLength(reply_headers_.Find("Content-Length"))) {
      declared_length_ = *declared;
    } else if (body_length) {
      declared_length_ = *body_length;
      head.append("Content-Length: ");
      AppendDecimal(head, *body_length);
      head.append("\r\n");
    } else {
      close_after_reply_ = true;  // the end of the connection ends the body
    }
  } else {
    declared_length_ = 0;
  }
  if (exchange_.ReplyEndsConnection()) close_after_reply_ = true;
  if (close_after_reply_) head.append("Connection: close\r\n");
  else if (request_.version == 10) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");

  if (IsHead() || !has_body) body = {};
  // The first piece of body is cut to the declared length. With Content-Length: 5, a first
  // WriteBody("hello world") sends "hello" and counts 5 bytes.
  if (declared_length_ && body.size() > *declared_length_) body = body.substr(0, *declared_length_);
  body_bytes_ += body.size();
  std::string_view pieces[2] = {head, body};
  // Head and body go out in one gathered write; an empty body sends the head alone.
  auto written = exchange_.Write(std::span<const std::string_view>(pieces, body.empty() ? 1 : 2));
  if (!written) close_after_reply_ = true;
  return written;
}

Result<void> RequestContext::WriteBody(std::string_view bytes) {
  if (refused_) return {};
  if (!head_sent_) return SendHead(std::nullopt, bytes);
  if (IsHead() || bytes.empty()) return {};
  // A write that would pass the declared length fails without sending anything.
  if (declared_length_ && body_bytes_ + bytes.size() > *declared_length_)
    return Failure{"http: wrote more than the declared Content-Length", {}};
  body_bytes_ += bytes.size();
  std::string_view pieces[1] = {bytes};
  auto written = exchange_.Write(pieces);
  if (!written) close_after_reply_ = true;
  return written;
}

Result<void> RequestContext::WriteFileBody(int fd, std::uint64_t offset, std::uint64_t length) {
  if (refused_) return {};
  if (!head_sent_) {
    // The head goes out with no body length, so without a Content-Length header the connection
    // closes after the file.
    if (auto sent = SendHead(std::nullopt, {}); !sent) return sent;
  }
  if (IsHead() || length == 0) return {};
  if (declared_length_ && body_bytes_ + length > *declared_length_)
    return Failure{"http: wrote more than the declared Content-Length", {}};
  body_bytes_ += length;
  auto written = exchange_.WriteFile(fd, offset, length);
  if (!written) close_after_reply_ = true;
  return written;
}

Result<void> RequestContext::WriteWholeBody(std::string_view body) {
  if (refused_) return {};
  // With a handler-set Content-Length this takes the WriteBody path, and that header frames the
  // reply.
  if (!head_sent_ && !reply_headers_.Has("Content-Length")) return SendHead(body.size(), body);
  return WriteBody(body);
}

void RequestContext::ReplyJson(int status, const JsonValue& value) {
  RecordStatus(status);
  if (!reply_headers_.Has("Content-Type"))
    reply_headers_.Set("Content-Type", "application/json; charset=utf-8");
  if (auto written = WriteWholeBody(CompactJson(value)); !written) {
    RecordError(written.error().message);
    EndChain();
  }
}

void RequestContext::ReplyData(int status, std::string_view content_type, std::string_view bytes) {
  RecordStatus(status);
  if (!reply_headers_.Has("Content-Type")) reply_headers_.Set("Content-Type", std::string(content_type));
  if (auto written = WriteWholeBody(bytes); !written) {
    RecordError(written.error().message);
    EndChain();
  }
}

void RequestContext::EndWithStatus(int status) {
  RecordStatus(status);
  SendHeaderNow();
  EndChain();
}

// Passes 0 as the length, so the head announces Content-Length: 0 unless the handler set one.
void RequestContext::SendHeaderNow() {
  if (head_sent_) return;
  // A failed write shows when the connection goes on; there is nothing to tell the handler.
  [[maybe_unused]] auto sent = SendHead(std::uint64_t{0}, {});
}

void RequestContext::RunChain(const HandlerChain& chain) {
  chain_ = &chain;
  // -1 so that PassOn's first increment lands on the first handler.
  position_ = -1;
  PassOn();
}

// A handler that calls PassOn runs the rest of the chain inside its own call. With three handlers,
// the first one's PassOn runs positions 1 and 2 and leaves position_ at 3. Back in the outer loop
// it becomes 4, so nothing runs twice.
void RequestContext::PassOn() {
  ++position_;
  while (chain_ != nullptr && position_ < static_cast<std::int64_t>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(position_)].run(*this);
    ++position_;
  }
}

void RequestContext::EndChain() { position_ = kChainEnded; }

void RequestContext::RecordError(std::string message) { errors_.push_back(std::move(message)); }

FormState& RequestContext::Form() {
  // Made on first use, so a request that never reads form input never allocates one.
  if (!form_) form_ = std::make_unique<FormState>();
  return *form_;
}

std::pair<std::string, bool> RequestContext::PostValue(std::string_view name) {
  return Form().PostValue(*this, name);
}

Result<const UploadRecord*> RequestContext::UploadedFile(std::string_view name) {
  return Form().UploadedFile(*this, name);
}

}  // namespace depot
