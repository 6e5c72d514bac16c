/*
 * Parses URL text into the parts of a FetchUrl, checking escapes, characters and the port, and
 * decides whether an address is one an outbound fetch may use. ParseFetchUrl takes parts off in a
 * fixed order (fragment, scheme, query, opaque rest, authority, path), so each step sees only what
 * the earlier ones left. Messages about a parsed address show it through ShownFetchUrl, which
 * masks any password.
 */
#include "fetch/fetch_url.h"

#include <cctype>
#include <cstring>

#include "base/ascii.h"
#include "base/quoted_text.h"

namespace depot {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Every '%' must start a two-digit hex escape.
Result<void> CheckEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // A '%' needs two characters after it: in "a%4" the check at index 1 sees 1 + 2 >= 3 and
    // fails, and after a valid escape its two digits are skipped.
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2]))
      return Failure{"invalid URL escape " + QuoteText(text.substr(i, 3)), {}};
    i += 2;
  }
  return {};
}

bool IsUserinfoChar(char c) {
  return IsAlnum(c) || std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr;
}

bool IsHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // international names, left to IDNA
  return IsAlnum(c) || std::strchr("-._~!$&'()*+,;=:[]<>\"", c) != nullptr;
}

// "" or ":" followed by digits only, no larger than a port can be.
bool IsValidOptionalPort(std::string_view colon_port) {
  // A bare ":" passes with no digits and value 0, which leaves has_port set with an empty port.
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  std::string_view digits = colon_port.substr(1);
  // Allowing at most five digits keeps value from overflowing, and 65536 still fails the final
  // check.
  if (digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

Result<void> ParseHost(std::string_view text, FetchUrl& url) {
  std::string_view host = text;
  std::string_view colon_port;
  // A bracketed literal ends at the last ']' and anything after it must be a port: "[::1]:8080"
  // gives host "[::1]" and ":8080", while "[::1]x" fails the port check. The brackets stay in
  // host.
  if (text.starts_with('[')) {
    std::size_t close = text.rfind(']');
    if (close == std::string_view::npos) return Failure{"missing ']' in host", {}};
    host = text.substr(0, close + 1);
    colon_port = text.substr(close + 1);
  } else if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    colon_port = text.substr(colon);
  }
  if (!IsValidOptionalPort(colon_port))
    return Failure{"invalid port " + QuoteText(colon_port) + " after host", {}};
  if (auto escapes = CheckEscapes(host); !escapes) return escapes;
  for (char c : host) {
    // '%' is skipped here because CheckEscapes has already checked every escape.
    if (c != '%' && !IsHostChar(c))
      return Failure{"invalid character " + QuoteText(std::string_view(&c, 1)) + " in host name", {}};
  }
  url.host = std::string(host);
  url.has_port = !colon_port.empty();
  if (url.has_port) url.port = std::string(colon_port.substr(1));
  return {};
}

Result<void> ParseAuthority(std::string_view authority, FetchUrl& url) {
  // The last '@' ends the userinfo, so in "a@b@host" the userinfo is "a@b"; has_user is set even
  // when the user part is empty.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo)
      if (!IsUserinfoChar(c)) return Failure{"invalid userinfo", {}};
    if (auto escapes = CheckEscapes(userinfo); !escapes) return escapes;
    url.has_user = true;
    // The first ':' splits user from password, so "u:p:q" gives password "p:q".
    std::size_t colon = userinfo.find(':');
    url.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      url.has_password = true;
      url.password = std::string(userinfo.substr(colon + 1));
    }
    authority.remove_prefix(at + 1);
  }
  return ParseHost(authority, url);
}

}  // namespace

Result<FetchUrl> ParseFetchUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Failure{"invalid control character in URL", {}};
  }
  FetchUrl url;
  std::string_view rest = text;
  // The fragment is cut off first, so a '?' or ':' inside it never reaches the later steps.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto escapes = CheckEscapes(url.fragment); !escapes) return escapes.error();
  }

  // A scheme is a letter followed by letters, digits, "+", "-" or "." up to the first ':'.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A leading digit, '+', '-' or '.' means there is no scheme; a leading ':' is an error; any
      // other character, or letters running to the end, also leaves the scheme empty.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Failure{"missing protocol scheme", {}};
      // Lowercased, so "HTTP:" later passes CheckFetchAddress.
      url.scheme = AsciiLowered(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }

  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // With a scheme and no leading '/', the rest is opaque, as "x" in "mailto:x", and is
      // returned at once with any query.
      url.opaque = std::string(rest);
      return url;
    }
    // Without a scheme a colon here would be mistaken for one.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return Failure{"first path segment in URL cannot contain colon", {}};
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::size_t end = rest.find('/', 2);
    std::string_view authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    url.has_authority = true;
    if (auto parsed = ParseAuthority(authority, url); !parsed) return parsed.error();
  }

  if (auto escapes = CheckEscapes(rest); !escapes) return escapes.error();
  url.path = std::string(rest);
  return url;
}

// Rebuilds the text from its parts, writing any password as "***".
std::string ShownFetchUrl(const FetchUrl& url) {
  std::string out;
  if (!url.scheme.empty()) out.append(url.scheme).push_back(':');
  if (url.has_authority) {
    out.append("//");
    if (url.has_user) {
      out.append(url.user);
      if (url.has_password) out.append(":***");
      out.push_back('@');
    }
    out.append(url.host);
    if (url.has_port) out.append(":").append(url.port);
  }
  out.append(url.opaque).append(url.path);
  if (url.has_query) out.append("?").append(url.query);
  if (url.has_fragment) out.append("#").append(url.fragment);
  return out;
}

std::string_view BareHost(const FetchUrl& url) {
  std::string_view host = url.host;
  // Strips one pair of brackets, so "[::1]" becomes "::1"; other text is returned as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

Result<FetchUrl> CheckFetchAddress(std::string_view text) {
  Result<FetchUrl> parsed = ParseFetchUrl(text);
  if (!parsed) return Failure{ParseErrorText(text, parsed.error().message), {}};
  const FetchUrl& url = *parsed;
  if (url.scheme != "http" && url.scheme != "https")
    return Failure{GetErrorText(ShownFetchUrl(url), "unsupported protocol scheme " + QuoteText(url.scheme)), {}};
  if (BareHost(url).empty()) return Failure{GetErrorText(ShownFetchUrl(url), "http: no Host in request URL"), {}};
  return parsed;
}

std::string GetErrorText(std::string_view shown_url, std::string_view reason) {
  std::string text = "Get ";
  AppendQuotedText(text, shown_url);
  text.append(": ").append(reason);
  return text;
}

std::string ParseErrorText(std::string_view url, std::string_view reason) {
  std::string text = "parse ";
  AppendQuotedText(text, url);
  text.append(": ").append(reason);
  return text;
}

}  // namespace depot
