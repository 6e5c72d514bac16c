#pragma once
// Addresses given to the outbound client: a small URL parser that rejects what must never reach
// the network (control characters, bad escapes, bad ports, bad host characters) with a reason a
// user can act on, and the form in which an address is shown in error texts.

#include <string>
#include <string_view>

#include "base/result.h"

namespace depot {

struct FetchUrl {
  std::string scheme;          // lower-cased; empty when the text has none
  bool has_authority = false;  // "//" followed the scheme
  std::string opaque;          // the rest of a "scheme:rest" text without "//" or "/"
  bool has_user = false;
  std::string user;  // as written, still escaped
  bool has_password = false;
  std::string password;
  std::string host;  // as written, IPv6 literals with their brackets, without the port
  bool has_port = false;  // a ":" followed the host
  std::string port;       // the digits after it, possibly none
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

// Splits an absolute or relative URL; the failure's message is the reason only, such as
// `invalid URL escape "%zz"`.
Result<FetchUrl> ParseFetchUrl(std::string_view text);

// The address as written back, with a password in the user part shown as "***".
std::string ShownFetchUrl(const FetchUrl& url);

// The host without the brackets of an IPv6 literal.
std::string_view BareHost(const FetchUrl& url);

// The checks every fetched address passes before a request is made. The failure's message is
// the whole error text: `parse "<url>": <reason>` when the parser rejects it, otherwise
// `Get "<shown url>": unsupported protocol scheme "<scheme>"` or
// `Get "<shown url>": http: no Host in request URL`.
Result<FetchUrl> CheckFetchAddress(std::string_view text);

// `Get "<shown url>": <reason>` and `parse "<url>": <reason>`, the two shapes of fetch errors.
std::string GetErrorText(std::string_view shown_url, std::string_view reason);
std::string ParseErrorText(std::string_view url, std::string_view reason);

}  // namespace depot
