#pragma once
// The per-request object through which middleware and handlers read the request and write the
// reply, and the handler chain that runs for it. Knows nothing of sockets: the connection
// plugs in through `Exchange`, which tests replace with a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/header_fields.h"
#include "base/result.h"

namespace depot {

class JsonValue;
class FormState;
struct UploadRecord;

struct Request {
  std::string method;       // as received, case-sensitive
  std::string target;       // the request target as received ("/a%20b?x=1")
  std::string path;         // the percent-decoded path of the target
  std::string raw_query;    // the text after the first "?", without it
  bool has_query = false;   // whether the target held a "?"
  unsigned version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderFields headers;     // names in canonical capitalisation, in the order received
  std::string host;         // the Host header's value
  std::string peer_address; // "127.0.0.1:40000" or "[::1]:40000"

  const std::string* Header(std::string_view name) const { return headers.Find(name); }
};

// The connection side of one exchange: the request body as it arrives and the reply bytes as they
// leave. Every call may suspend the calling coroutine; none blocks other connections.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Reads decoded body bytes (chunked framing removed); 0 once the body has ended.
  virtual Result<std::size_t> ReadBody(std::span<char> out) = 0;
  // Writes all pieces, in order, as one gathered write.
  virtual Result<void> Write(std::span<const std::string_view> pieces) = 0;
  // Sends `length` bytes of the open file `fd` from `offset`, without copying through user space.
  virtual Result<void> WriteFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;
  // Suspends the calling request until `resume` is called, from any thread, exactly once. `start`
  // runs at once with that resume function; it hands it to whatever completes the work.
  virtual void Await(const std::function<void(std::function<void()> resume)>& start) = 0;
  // Whether the connection will close after this reply whatever the reply says (a body too large
  // to drain, or one the client was never asked to send); the reply then announces the close.
  virtual bool ReplyEndsConnection() const { return false; }
};

class RequestContext;
using Handler = std::function<void(RequestContext&)>;

// A handler with the qualified name that the debug route lines print.
struct NamedHandler {
  std::string name;
  Handler run;
};
using HandlerChain = std::vector<NamedHandler>;

class RequestContext {
 public:
  RequestContext(const Request& request, Exchange& exchange);
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // ---- the request
  const Request& request() const { return request_; }
  const std::string& Method() const { return request_.method; }
  bool IsHead() const { return request_.method == "HEAD"; }
  // A route parameter ("filepath" of the static route); empty when not set.
  std::string_view Param(std::string_view name) const;
  void SetParam(std::string name, std::string value);
  // Reads decoded body bytes; 0 at the end. The first read answers "Expect: 100-continue".
  Result<std::size_t> ReadBody(std::span<char> out);
  // Waits, without holding up other connections, for work done elsewhere (see Exchange::Await).
  void Await(const std::function<void(std::function<void()> resume)>& start) { exchange_.Await(start); }

  // ---- the reply
  // Sets the reply header to this single value (name canonicalised); an empty value removes it.
  void SetHeader(std::string_view name, std::string_view value);
  HeaderFields& ReplyHeaders() { return reply_headers_; }
  // Records the status before the header is sent; afterwards a different status changes nothing
  // and, in the debug mode, prints the header warning. Zero or negative statuses are ignored.
  void RecordStatus(int status);
  int Status() const { return status_; }
  bool HeaderSent() const { return head_sent_; }

  // Records the status and writes the value's compact JSON text as the whole body.
  void ReplyJson(int status, const JsonValue& value);
  // Records the status, sets Content-Type unless one is set, and writes the bytes as the whole body.
  void ReplyData(int status, std::string_view content_type, std::string_view bytes);
  // Records the status, sends the header at once if not yet sent, and ends the chain.
  void EndWithStatus(int status);
  // Sends the header with the recorded status if it has not been sent.
  void SendHeaderNow();
  // Writes body bytes; the first write sends the header. The framing comes from a Content-Length
  // header when one is set, else the connection closes after the reply. HEAD replies send no body.
  Result<void> WriteBody(std::string_view bytes);
  Result<void> WriteFileBody(int fd, std::uint64_t offset, std::uint64_t length);
  // Writes `body` as the whole body: before the header is sent, it announces its length.
  Result<void> WriteWholeBody(std::string_view body);

  // ---- the chain
  void RunChain(const HandlerChain& chain);  // from the first handler
  void PassOn();                             // the rest of the chain, now
  void EndChain();                           // no later handler starts
  void RecordError(std::string message);
  const std::vector<std::string>& Errors() const { return errors_; }

  // ---- form input (the parsing itself is FormState's, in form_input.cpp)
  // The first body value of the field, and whether the body had the field at all.
  std::pair<std::string, bool> PostValue(std::string_view name);
  // The first file sent under the field; valid until the request ends.
  Result<const UploadRecord*> UploadedFile(std::string_view name);

  // ---- for the connection
  // Whether the connection must close after this reply (set by the connection or the framing).
  bool CloseAfterReply() const { return close_after_reply_; }
  void SetCloseAfterReply() { close_after_reply_ = true; }

 private:
  // A body whose framing is broken has been read: answer 400 now and close. What the handler
  // replies afterwards goes nowhere (the access log shows the 400).
  void RefuseMalformedBody();
  Result<void> SendHead(std::optional<std::uint64_t> body_length, std::string_view body);
  // The request's form state, made on first use.
  FormState& Form();

  const Request& request_;
  Exchange& exchange_;
  HeaderFields reply_headers_;
  int status_ = 200;
  bool head_sent_ = false;
  bool body_ended_ = false;
  bool close_after_reply_ = false;
  bool refused_ = false;
  std::optional<std::uint64_t> declared_length_;  // the body length the head announced
  std::uint64_t body_bytes_ = 0;                  // body bytes written so far
  const HandlerChain* chain_ = nullptr;
  std::int64_t position_ = -1;
  std::vector<std::string> errors_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::unique_ptr<FormState> form_;  // its temporary files go with the request
};

}  // namespace depot
