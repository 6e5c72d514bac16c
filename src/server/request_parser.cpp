/*
 * Turns a parsed request head into a finished Request or a refusal. CompleteRequestHead checks the
 * version, then the Host field, then Transfer-Encoding. Only after those does it split the target
 * into path and query and percent-decode the path. Each check gives an empty string on success or
 * the refusal's status line with its reason. ServeLaterMinorVersionAs11 works on raw bytes before
 * parsing, and RequestedExpectation reads the finished Request.
 */
#include "server/request_parser.h"

#include "base/percent_encoding.h"
#include "http/header_fields.h"

namespace depot {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The token punctuation characters, besides letters and digits.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// reg-name characters without ",": a comma is what two Host fields folded into one look like.
bool IsHostNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+;=").find(c) != std::string_view::npos;
}

bool IsHostName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      // A percent sign needs two hex digits after it: "%41" passes, and "a%4" fails because i + 2
      // reaches its length.
      if (i + 2 >= name.size() || !IsHexDigit(name[i + 1]) || !IsHexDigit(name[i + 2])) return false;
      i += 2;
    } else if (!IsHostNameChar(name[i])) {
      return false;
    }
  }
  return !name.empty();
}

// Checks the character set only, not the layout of the address.
bool IsIpLiteral(std::string_view literal) {  // the text between "[" and "]"
  if (literal.empty()) return false;
  return std::all_of(literal.begin(), literal.end(),
                     [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; });
}

std::size_t CountFields(const Request& request, std::string_view name) {
  std::size_t count = 0;
  for (const auto& field : request.headers.All()) count += HeaderNameEquals(field.name, name);
  return count;
}

}  // namespace

bool IsValidHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    // For "[::1]:8080" the literal is "::1" and the port is "8080"; anything after "]" other than
    // ":port" is refused.
    if (close == std::string_view::npos || !IsIpLiteral(host.substr(1, close - 1))) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // Splits at the first colon, so a second colon lands in the port and fails the digit check.
    std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    if (!IsHostName(host.substr(0, colon))) return false;
  }
  // An absent or empty port passes. The port may have at most five digits, and its value is not
  // range-checked.
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string CheckTransferEncoding(const Request& request) {
  bool present = false;
  std::size_t codings = 0;
  std::size_t chunked_at = 0;  // 1-based position of the last "chunked"; 0 when none
  std::size_t chunked_count = 0;
  bool unknown = false;
  for (const auto& field : request.headers.All()) {
    if (!HeaderNameEquals(field.name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view rest = field.value;
    // The loop runs once more after the last comma so that the final element is seen. Every field
    // adds to one running list.
    for (bool more = true; more;) {
      std::size_t comma = rest.find(',');
      more = comma != std::string_view::npos;
      std::string_view element = TrimOptionalWhitespace(rest.substr(0, comma));
      if (more) rest.remove_prefix(comma + 1);
      if (element.empty()) continue;  // empty list elements are allowed and mean nothing
      std::size_t semicolon = element.find(';');
      std::string_view name = TrimOptionalWhitespace(element.substr(0, semicolon));
      if (!IsToken(name)) return "400 Bad Request: malformed Transfer-Encoding";
      ++codings;
      if (!HeaderNameEquals(name, "chunked")) {
        unknown = true;
      } else if (semicolon != std::string_view::npos) {
        return "400 Bad Request: malformed Transfer-Encoding";
      } else {
        ++chunked_count;
        chunked_at = codings;
      }
    }
  }
  // The order of these checks decides which refusal a request gets. "gzip, chunked" gets 501 for
  // the unknown coding. "chunked, chunked", in one field or in two, gets 400 because chunked_count
  // is 2.
  if (!present) return {};
  if (codings == 0) return "400 Bad Request: empty Transfer-Encoding";
  if (request.Header("Content-Length") != nullptr)
    return "400 Bad Request: both Transfer-Encoding and Content-Length";
  if (request.version == 10) return "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request";
  if (unknown) return "501 Not Implemented: unsupported transfer encoding";
  if (chunked_count != 1 || chunked_at != codings) return "400 Bad Request: chunked must be the only, final coding";
  return {};
}

bool ServeLaterMinorVersionAs11(std::span<char> head) {
  std::string_view text(head.data(), head.size());
  std::size_t line_end = text.find("\r\n");
  // The line must be long enough to hold " HTTP/1.x" before its CR LF.
  if (line_end == std::string_view::npos || line_end < 9) return false;
  std::string_view version = text.substr(line_end - 9, 9);
  if (!version.starts_with(" HTTP/1.") || version[8] < '2' || version[8] > '9') return false;
  // Only a single minor digit from 2 to 9 is rewritten: "GET / HTTP/1.2" becomes "GET / HTTP/1.1".
  head[line_end - 1] = '1';
  return true;
}

Expectation RequestedExpectation(const Request& request) {
  const std::string* expect = request.Header("Expect");
  if (expect == nullptr) return Expectation::kNone;
  // Any other Expect value is unsupported, whatever the version.
  if (!HeaderNameEquals(*expect, "100-continue")) return Expectation::kUnsupported;
  return request.version == 10 ? Expectation::kNone : Expectation::kContinue;
}

std::string CompleteRequestHead(Request& request) {
  if (request.version != 10 && request.version != 11) return "505 HTTP Version Not Supported";
  switch (CountFields(request, "Host")) {
    case 0:
      // HTTP/1.0 may omit Host; request.host then stays empty.
      if (request.version == 11) return "400 Bad Request: missing required Host header";
      break;
    case 1:
      request.host = *request.Header("Host");
      if (!IsValidHost(request.host)) return "400 Bad Request: invalid Host header";
      break;
    default:
      return "400 Bad Request: too many Host headers";
  }
  if (std::string refusal = CheckTransferEncoding(request); !refusal.empty()) return refusal;

  std::string_view target = request.target;
  std::string_view raw_path = target;
  // The query is split off at the first "?" before the path is examined, so "*?x" counts as having
  // a query and is refused.
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    raw_path = target.substr(0, q);
    request.raw_query = std::string(target.substr(q + 1));
    request.has_query = true;
  }
  if (raw_path.starts_with("http://") || raw_path.starts_with("https://")) {
    std::size_t scheme_end = raw_path.find("//") + 2;
    std::size_t path_start = raw_path.find('/', scheme_end);
    raw_path = path_start == std::string_view::npos ? std::string_view("/") : raw_path.substr(path_start);
  } else if (raw_path == "*") {
    // The asterisk names the server itself, and only OPTIONS may ask it anything.
    if (request.method != "OPTIONS" || request.has_query) return "400 Bad Request";
  } else if (!raw_path.starts_with("/")) {
    return "400 Bad Request";
  }
  auto decoded = PercentDecode(raw_path);
  // A path that fails to percent-decode is refused with a plain 400.
  if (!decoded) return "400 Bad Request";
  request.path = std::move(*decoded);
  return {};
}

}  // namespace depot
