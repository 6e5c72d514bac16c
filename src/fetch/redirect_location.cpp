#include "fetch/redirect_location.h"

#include "base/ascii.h"

namespace depot {
namespace {

constexpr unsigned kResolveFlags = CURLU_ALLOW_SPACE | CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME;

}  // namespace

std::string UrlReason(CURLUcode code) {
  std::string reason = curl_url_strerror(code);
  if (!reason.empty()) reason[0] = AsciiLower(reason[0]);
  return reason;
}

Result<ResolvedLocation> ResolveLocation(CURLU* base, std::string_view location) {
  Result<FetchUrl> parsed = ParseFetchUrl(location);
  if (!parsed) return parsed.error();
  CURLU* next = curl_url_dup(base);
  if (next == nullptr) return Failure{UrlReason(CURLUE_OUT_OF_MEMORY), {}};
  // libcurl reads a C string: a Location holding a zero byte ends there, as it always has.
  const std::string terminated(location);
  const CURLUcode code = curl_url_set(next, CURLUPART_URL, terminated.c_str(), kResolveFlags);
  char* text = nullptr;
  if (code == CURLUE_OK) curl_url_get(next, CURLUPART_URL, &text, 0);
  curl_url_cleanup(next);
  if (code != CURLUE_OK) return Failure{UrlReason(code), {}};
  ResolvedLocation resolved{std::move(*parsed), text != nullptr ? text : ""};
  curl_free(text);
  // Resolving decodes escapes in the host ("//%39" gives host "9"), which reads differently once
  // parsed again (as 0.0.0.9). The next request's checks must see the host it will reach, so the
  // address is parsed once more into its settled form. A host that decodes to what no address may
  // hold ("//%7f" gives the byte 0x7f) fails here, as the Location it came from.
  CURLU* settled = curl_url();
  if (settled == nullptr) return Failure{UrlReason(CURLUE_OUT_OF_MEMORY), {}};
  char* settled_text = nullptr;
  CURLUcode again = curl_url_set(settled, CURLUPART_URL, resolved.url.c_str(), kResolveFlags);
  if (again == CURLUE_OK) again = curl_url_get(settled, CURLUPART_URL, &settled_text, 0);
  if (again == CURLUE_OK && settled_text != nullptr) resolved.url = settled_text;
  curl_free(settled_text);
  curl_url_cleanup(settled);
  if (again != CURLUE_OK) return Failure{UrlReason(again), {}};
  return resolved;
}

}  // namespace depot
