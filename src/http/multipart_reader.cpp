#include "http/multipart_reader.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/percent_encoding.h"

namespace depot {
namespace {

// Quoted-printable lines are at most 76 characters; a longer run of blanks is no such content.
constexpr std::size_t kMaxBlankRun = 1 << 16;

// Header line buffers up to this size are kept from one part to the next.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// tchar of RFC 9110: the bytes a header name may hold.
bool IsHeaderNameByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Visible ASCII, blanks and bytes outside ASCII; no other control byte.
bool IsHeaderValueByte(unsigned char c) { return c >= 0x80 || (c >= 0x20 && c != 0x7F) || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- QuotedPrintableDecoder

Result<void> QuotedPrintableDecoder::HoldBlank(char c) {
  if (blanks_.size() >= kMaxBlankRun) return Failure{"quotedprintable: line too long", {}};
  blanks_.push_back(c);
  return {};
}

Result<void> QuotedPrintableDecoder::Decode(std::string_view in, std::string& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    switch (state_) {
      case State::kText:
        if (IsBlank(c)) {
          if (auto held = HoldBlank(c); !held) return held;
          ++i;
        } else if (c == '\r') {
          state_ = State::kCr;
          ++i;
        } else if (c == '\n') {
          blanks_.clear();
          out.push_back('\n');
          ++i;
        } else {
          out += blanks_;
          blanks_.clear();
          if (c == '=') {
            state_ = State::kEquals;
            ++i;
          } else {
            std::size_t run = i + 1;
            while (run < in.size() && !IsBlank(in[run]) && in[run] != '\r' && in[run] != '\n' &&
                   in[run] != '=')
              ++run;
            out.append(in.substr(i, run - i));
            i = run;
          }
        }
        break;
      case State::kCr:
        state_ = State::kText;
        if (c == '\n') {
          blanks_.clear();
          out += "\r\n";
          ++i;
        } else {
          out += blanks_;
          blanks_.clear();
          out.push_back('\r');
        }
        break;
      case State::kEquals:
        if (HexDigitValue(c) >= 0) {
          hex_ = c;
          state_ = State::kEqualsHex;
          ++i;
        } else if (IsBlank(c)) {
          if (auto held = HoldBlank(c); !held) return held;
          state_ = State::kSoftBlanks;
          ++i;
        } else if (c == '\r') {
          state_ = State::kSoftCr;
          ++i;
        } else if (c == '\n') {
          state_ = State::kText;  // soft line break
          ++i;
        } else {
          out.push_back('=');
          state_ = State::kText;
        }
        break;
      case State::kEqualsHex:
        state_ = State::kText;
        if (HexDigitValue(c) >= 0) {
          out.push_back(static_cast<char>(HexDigitValue(hex_) * 16 + HexDigitValue(c)));
          ++i;
        } else {
          out.push_back('=');
          out.push_back(hex_);
        }
        break;
      case State::kSoftBlanks:
        if (IsBlank(c)) {
          if (auto held = HoldBlank(c); !held) return held;
          ++i;
        } else if (c == '\r') {
          state_ = State::kSoftCr;
          ++i;
        } else if (c == '\n') {
          blanks_.clear();
          state_ = State::kText;
          ++i;
        } else {
          out.push_back('=');  // the blanks after it are text that goes on
          state_ = State::kText;
        }
        break;
      case State::kSoftCr:
        state_ = State::kText;
        if (c == '\n') {
          blanks_.clear();
          ++i;
        } else {
          out.push_back('=');
          out += blanks_;
          blanks_.clear();
          out.push_back('\r');
        }
        break;
    }
  }
  return {};
}

void QuotedPrintableDecoder::Finish(std::string& out) {
  if (state_ == State::kCr) out.push_back('\r');
  if (state_ == State::kEqualsHex) {
    out.push_back('=');
    out.push_back(hex_);
  }
  // Blanks before the end are at a line end; a "=" there is a soft line break.
  blanks_.clear();
  state_ = State::kText;
}

// ---- MultipartReader

MultipartReader::MultipartReader(std::string_view boundary, MultipartEvents& events)
    : events_(events), dash_boundary_("--" + std::string(boundary)), delimiter_("\r\n" + dash_boundary_) {
  // The content scan relies on the delimiter's first byte ("\r" or "\n") occurring nowhere else in
  // it, so that a failed match never hides the start of another.
  if (boundary.find_first_of("\r\n") != std::string_view::npos)
    (void)Fail("multipart: boundary holds a line break");
}

Result<void> MultipartReader::Fail(Failure failure) {
  state_ = State::kFailed;
  failure_ = std::move(failure);
  return failure_;
}

Result<void> MultipartReader::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end || state_ == State::kFailed) {
    if (state_ == State::kFailed) return failure_;
    if (state_ == State::kDone) return {};
    if (auto stepped = Step(p, end); !stepped) return stepped;
  }
  return {};
}

Result<void> MultipartReader::Finish() {
  switch (state_) {
    case State::kFailed:
      return failure_;
    case State::kDone:
      return {};
    case State::kClosePadding:  // "--boundary--" at the very end of the body
      state_ = State::kDone;
      return {};
    case State::kContent:
    case State::kHeader:
      return Fail("multipart: body ends inside a part");
    default:
      return Fail("multipart: body ends before the closing delimiter");
  }
}

Result<void> MultipartReader::Step(const char*& p, const char* end) {
  switch (state_) {
    case State::kLineStart:
      return ScanLineStart(p, end);
    case State::kSkipLine: {
      const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (newline == nullptr) {
        p = end;
      } else {
        p = static_cast<const char*>(newline) + 1;
        state_ = State::kLineStart;
      }
      return {};
    }
    case State::kHeader:
      return ScanHeader(p, end);
    case State::kContent:
      return ScanContent(p, end);
    case State::kDone:
      p = end;
      return {};
    case State::kFailed:
      return failure_;
    default:
      return ScanDelimiterLine(p);
  }
}

// Preamble lines are skipped until one starts with "--boundary"; the body's start is a line start.
Result<void> MultipartReader::ScanLineStart(const char*& p, const char* end) {
  while (p < end && matched_ < dash_boundary_.size() && *p == dash_boundary_[matched_]) {
    ++p;
    ++matched_;
  }
  if (matched_ == dash_boundary_.size()) {
    matched_ = 0;
    state_ = State::kAfterBoundary;
  } else if (p < end) {
    matched_ = 0;
    state_ = State::kSkipLine;  // the byte that did not match may be the line's end
  }
  return {};
}

// One byte of what follows "--boundary": transport padding and the line end, or "--" and then
// padding and the line end or the end of the body. Lines end in "\r\n", or in "\n" alone when
// the first delimiter line does so.
Result<void> MultipartReader::ScanDelimiterLine(const char*& p) {
  const char c = *p;
  switch (state_) {
    case State::kAfterBoundary:
      if (c == '-') {
        ++p;
        state_ = State::kCloseDash;
        return {};
      }
      state_ = State::kPadding;
      return {};
    case State::kPadding:
      if (IsBlank(c)) {
        ++p;
        return {};
      }
      if (c == '\r' && crlf_lines_) {
        ++p;
        state_ = State::kLineEndCr;
        return {};
      }
      if (c == '\n' && (parts_seen_ == 0 || !crlf_lines_)) {
        ++p;
        if (parts_seen_ == 0) {
          crlf_lines_ = false;
          delimiter_ = "\n" + dash_boundary_;
        }
        BeginHeader();
        return {};
      }
      return RejectDelimiterLine();
    case State::kLineEndCr:
      if (c != '\n') return RejectDelimiterLine();
      ++p;
      BeginHeader();
      return {};
    case State::kCloseDash:
      if (c != '-') return RejectDelimiterLine();
      ++p;
      state_ = State::kClosePadding;
      return {};
    case State::kClosePadding:
      if (IsBlank(c)) {
        ++p;
        return {};
      }
      if (c == '\r' && crlf_lines_) {
        ++p;
        state_ = State::kCloseCr;
        return {};
      }
      if (c == '\n' && !crlf_lines_) {
        ++p;
        state_ = State::kDone;
        return {};
      }
      return RejectDelimiterLine();
    case State::kCloseCr:
      if (c != '\n') return RejectDelimiterLine();
      ++p;
      state_ = State::kDone;
      return {};
    default:
      return Fail("multipart: internal state error");
  }
}

// In the preamble a line that only looks like a delimiter is one more preamble line; between
// parts it is a malformed body.
Result<void> MultipartReader::RejectDelimiterLine() {
  if (parts_seen_ == 0) {
    state_ = State::kSkipLine;
    return {};
  }
  return Fail("multipart: malformed delimiter line");
}

void MultipartReader::BeginHeader() {
  ++parts_seen_;
  limits_ = events_.NextHeaderLimits();
  header_.Clear();
  header_names_.clear();
  // A huge header line of an earlier part does not keep its memory for the rest of the body.
  for (std::string* text : {&line_, &pending_}) {
    if (text->capacity() > kKeptLineCapacity) std::string().swap(*text);
    text->clear();
  }
  has_pending_ = false;
  state_ = State::kHeader;
}

Result<void> MultipartReader::ScanHeader(const char*& p, const char* end) {
  const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  const char* stop = newline == nullptr ? end : static_cast<const char*>(newline);
  const auto piece = static_cast<std::size_t>(stop - p);
  // The block never holds more text than what is left of the budget it is charged against (the
  // "\r" of a line end aside).
  if (static_cast<std::int64_t>(pending_.size() + line_.size() + piece) - 1 > limits_.bytes)
    return Fail(kMessageTooLarge);
  line_.append(p, piece);
  if (newline == nullptr) {
    p = end;
    return {};
  }
  p = stop + 1;
  return TakeHeaderLine();
}

// A physical line has ended: it ends the block, continues the last line, or starts a new one.
Result<void> MultipartReader::TakeHeaderLine() {
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    line_.clear();
    return EndHeader();
  }
  if (IsBlank(line.front())) {
    if (!has_pending_) return Fail("multipart: malformed header: continuation of no line");
    pending_.push_back(' ');
    pending_.append(TrimBlanks(line));
    line_.clear();
    return {};
  }
  if (has_pending_) {
    if (auto committed = CommitHeaderLine(); !committed) return committed;
  }
  if (line.find(':') == std::string_view::npos) return Fail("multipart: malformed header: missing colon");
  pending_.assign(TrimBlanks(line));
  has_pending_ = true;
  line_.clear();
  return {};
}

Result<void> MultipartReader::CommitHeaderLine() {
  has_pending_ = false;
  const std::size_t colon = pending_.find(':');
  const std::string_view name = std::string_view(pending_).substr(0, colon);
  std::string_view value = std::string_view(pending_).substr(colon + 1);
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  bool valid = !name.empty();
  for (char c : name) valid = valid && IsHeaderNameByte(static_cast<unsigned char>(c));
  for (char c : value) valid = valid && IsHeaderValueByte(static_cast<unsigned char>(c));
  if (!valid) return Fail("multipart: malformed header line");

  if (--limits_.lines < 0) return Fail(kMessageTooLarge);
  std::string canonical = CanonicalHeaderName(name);
  if (header_names_.insert(canonical).second)
    limits_.bytes -= static_cast<std::int64_t>(canonical.size()) + HeaderLimits::kHeaderNameOverhead;
  limits_.bytes -= static_cast<std::int64_t>(value.size());
  if (limits_.bytes < 0) return Fail(kMessageTooLarge);
  header_.Add(canonical, std::string(value));
  pending_.clear();
  return {};
}

Result<void> MultipartReader::EndHeader() {
  if (has_pending_) {
    if (auto committed = CommitHeaderLine(); !committed) return committed;
  }
  const std::string* encoding = header_.Find("Content-Transfer-Encoding");
  quoted_printable_ = encoding != nullptr && HeaderNameEquals(*encoding, "quoted-printable");
  if (quoted_printable_) {
    header_.Remove("Content-Transfer-Encoding");
    decoder_ = QuotedPrintableDecoder();
  }
  header_names_.clear();
  state_ = State::kContent;
  partial_ = 0;
  HeaderFields header = std::move(header_);
  header_.Clear();
  if (auto begun = events_.OnPartBegin(std::move(header)); !begun) return Fail(begun.error());
  return {};
}

Result<void> MultipartReader::Emit(std::string_view bytes) {
  if (bytes.empty()) return {};
  Result<void> delivered;
  if (quoted_printable_) {
    decoded_.clear();
    if (auto decoded = decoder_.Decode(bytes, decoded_); !decoded) return Fail(decoded.error());
    if (!decoded_.empty()) delivered = events_.OnPartData(decoded_);
  } else {
    delivered = events_.OnPartData(bytes);
  }
  if (!delivered) return Fail(delivered.error());
  return {};
}

Result<void> MultipartReader::EndContent(State next) {
  if (quoted_printable_) {
    decoded_.clear();
    decoder_.Finish(decoded_);
    if (!decoded_.empty()) {
      if (auto delivered = events_.OnPartData(decoded_); !delivered) return Fail(delivered.error());
    }
  }
  partial_ = 0;
  state_ = next;
  if (auto ended = events_.OnPartEnd(); !ended) return Fail(ended.error());
  return {};
}

// Goes on with a delimiter that the last chunk cut short. Sets `decided` when the held bytes
// turned out to be a delimiter or content, leaves it clear when this chunk ended first.
Result<void> MultipartReader::ResumeDelimiter(const char*& p, const char* end, bool& decided) {
  const std::size_t n = delimiter_.size();
  while (partial_ < n && p < end && *p == delimiter_[partial_]) {
    ++p;
    ++partial_;
  }
  if (p == end) return {};
  decided = true;
  if (partial_ < n) {  // mismatch: what was held is content
    const std::size_t held = partial_;
    partial_ = 0;
    return Emit(std::string_view(delimiter_).substr(0, held));
  }
  if (partial_ == n) {
    const char c = *p;
    if (IsBlank(c) || c == '\r' || c == '\n') return EndContent(State::kPadding);
    if (c != '-') {
      partial_ = 0;
      return Emit(delimiter_);
    }
    ++p;
    partial_ = n + 1;
    if (p == end) {
      decided = false;
      return {};
    }
  }
  // The delimiter and one "-" are held.
  if (*p == '-') {
    ++p;
    return EndContent(State::kClosePadding);
  }
  partial_ = 0;
  if (auto emitted = Emit(delimiter_); !emitted) return emitted;
  return Emit("-");
}

// Content runs up to the delimiter, which counts only when followed by blanks, a line end or
// "--". The scan jumps between occurrences of the delimiter's first byte, which occurs nowhere
// else in the delimiter, so a failed comparison never has to look back.
Result<void> MultipartReader::ScanContent(const char*& p, const char* end) {
  if (partial_ > 0) {
    bool decided = false;
    if (auto resumed = ResumeDelimiter(p, end, decided); !resumed) return resumed;
    if (!decided || state_ != State::kContent) return {};
  }
  const std::size_t n = delimiter_.size();
  const char first = delimiter_[0];
  const char* run = p;  // content not yet delivered starts here
  const char* cursor = p;
  while (true) {
    const void* found = std::memchr(cursor, first, static_cast<std::size_t>(end - cursor));
    if (found == nullptr) {
      p = end;
      return Emit(std::string_view(run, static_cast<std::size_t>(end - run)));
    }
    const char* hit = static_cast<const char*>(found);
    const auto available = static_cast<std::size_t>(end - hit);
    const std::size_t limit = available < n ? available : n;
    std::size_t k = 1;
    while (k < limit && hit[k] == delimiter_[k]) ++k;
    if (k < limit) {
      cursor = hit + k;
      continue;
    }
    const std::string_view content(run, static_cast<std::size_t>(hit - run));
    if (k < n) {  // the chunk ends inside a possible delimiter
      partial_ = k;
      p = end;
      return Emit(content);
    }
    const char* after = hit + n;
    if (after == end) {
      partial_ = n;
      p = end;
      return Emit(content);
    }
    if (IsBlank(*after) || *after == '\r' || *after == '\n') {
      p = after;
      if (auto emitted = Emit(content); !emitted) return emitted;
      return EndContent(State::kPadding);
    }
    if (*after == '-') {
      if (after + 1 == end) {
        partial_ = n + 1;
        p = end;
        return Emit(content);
      }
      if (after[1] == '-') {
        p = after + 2;
        if (auto emitted = Emit(content); !emitted) return emitted;
        return EndContent(State::kClosePadding);
      }
    }
    cursor = after;  // "--boundary" followed by something else is content
  }
}

}  // namespace depot
