#pragma once
// A streaming reader of multipart bodies (RFC 2046 body syntax, as multipart/form-data uses it,
// RFC 7578). It is fed the body in chunks of any size and reports each part's header, its content
// and its end to a MultipartEvents object. It holds at most one header block and the few bytes of
// a delimiter that a chunk may cut in two; content passes through without being copied. It knows
// nothing of sockets or files.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/header_fields.h"
#include "base/result.h"

namespace depot {

// The failure of every limit: header budgets here, and the form budgets of the caller.
inline constexpr std::string_view kMessageTooLarge = "multipart: message too large";

// What one part's header block may take. Each header line costs one line; its value costs its
// length; each distinct header name costs its length plus kHeaderNameOverhead bytes. A block that
// goes over either fails with kMessageTooLarge.
struct HeaderLimits {
  static constexpr std::int64_t kHeaderNameOverhead = 200;
  std::int64_t bytes = std::numeric_limits<std::int64_t>::max();
  std::int64_t lines = std::numeric_limits<std::int64_t>::max();
};

// Receives what the reader finds. A failure returned from any of these stops the reader, which
// then gives that failure back from Feed.
class MultipartEvents {
 public:
  virtual ~MultipartEvents() = default;
  // Asked as each part's header block begins.
  virtual HeaderLimits NextHeaderLimits() = 0;
  // The part's header lines, names canonical, in order. A "Content-Transfer-Encoding:
  // quoted-printable" line has been taken out, and the content comes decoded.
  virtual Result<void> OnPartBegin(HeaderFields header) = 0;
  // The next stretch of the part's content; `bytes` is valid only during the call.
  virtual Result<void> OnPartData(std::string_view bytes) = 0;
  virtual Result<void> OnPartEnd() = 0;
};

// Decodes quoted-printable content (RFC 2045, 6.7) as it streams past: soft line breaks vanish,
// "=XX" becomes its byte (hex digits in either case) and blanks at the end of a line are dropped.
// Leniently, a "=" that starts no escape stays as it is, as do all other bytes.
class QuotedPrintableDecoder {
 public:
  // Appends what `in` decodes to onto `out`; bytes whose meaning depends on what follows are held.
  Result<void> Decode(std::string_view in, std::string& out);
  // The content has ended: appends what was held.
  void Finish(std::string& out);

 private:
  enum class State { kText, kCr, kEquals, kEqualsHex, kSoftBlanks, kSoftCr };
  Result<void> HoldBlank(char c);

  State state_ = State::kText;
  std::string blanks_;  // blanks that are dropped if the line ends after them
  char hex_ = 0;        // the first digit of an escape
};

class MultipartReader {
 public:
  // `boundary` is the boundary parameter of the Content-Type. One holding a line break cannot be
  // told apart from the body's own line structure and makes every Feed fail.
  MultipartReader(std::string_view boundary, MultipartEvents& events);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Takes the next stretch of the body. Once the closing delimiter has been read the rest (the
  // epilogue) is ignored. After a failure every call returns that failure.
  Result<void> Feed(std::string_view bytes);
  // The body has ended; fails unless the closing delimiter has been read.
  Result<void> Finish();
  // Whether the closing delimiter has been read.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State {
    kLineStart,      // preamble, at a line start: matching "--boundary"
    kSkipLine,       // preamble, a line that is no delimiter
    kAfterBoundary,  // just after "--boundary"
    kPadding,        // blanks after "--boundary", then the line end
    kLineEndCr,      // "\r" of a delimiter line's end
    kCloseDash,      // "--boundary-", the second dash of the closing delimiter expected
    kClosePadding,   // blanks after "--boundary--", then the line end or the end of the body
    kCloseCr,        // "\r" of the closing delimiter line's end
    kHeader,         // a part's header lines
    kContent,        // a part's content, up to the next delimiter
    kDone,           // after the closing delimiter
    kFailed,
  };

  Result<void> Step(const char*& p, const char* end);
  Result<void> ScanLineStart(const char*& p, const char* end);
  Result<void> ScanDelimiterLine(const char*& p);
  Result<void> RejectDelimiterLine();
  void BeginHeader();
  Result<void> ScanHeader(const char*& p, const char* end);
  Result<void> TakeHeaderLine();
  Result<void> CommitHeaderLine();
  Result<void> EndHeader();
  Result<void> ScanContent(const char*& p, const char* end);
  Result<void> ResumeDelimiter(const char*& p, const char* end, bool& decided);
  Result<void> EndContent(State next);
  Result<void> Emit(std::string_view bytes);
  Result<void> Fail(Failure failure);
  Result<void> Fail(std::string_view message) { return Fail(Failure{std::string(message), {}}); }

  MultipartEvents& events_;
  State state_ = State::kLineStart;
  Failure failure_;
  std::string dash_boundary_;  // "--" + boundary
  std::string delimiter_;      // line end + "--" + boundary: what ends a part's content
  bool crlf_lines_ = true;     // false once the first delimiter line ends in a bare "\n"
  std::int64_t parts_seen_ = 0;
  std::size_t matched_ = 0;    // bytes of "--boundary" matched at a preamble line start
  // Bytes of delimiter_ matched at the end of the last chunk (delimiter_.size() + 1 when a "-"
  // followed it); held back until it is known whether they are content.
  std::size_t partial_ = 0;

  // The header block being read.
  HeaderLimits limits_;
  HeaderFields header_;
  std::unordered_set<std::string> header_names_;
  std::string line_;     // the physical line being read
  std::string pending_;  // the last logical line, still open to continuation lines
  bool has_pending_ = false;

  bool quoted_printable_ = false;
  QuotedPrintableDecoder decoder_;
  std::string decoded_;
};

}  // namespace depot
