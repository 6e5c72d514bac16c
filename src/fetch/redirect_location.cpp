#include "fetch/redirect_location.h"

#include <cctype>

namespace depot {

std::string UrlReason(CURLUcode code) {
  std::string reason = curl_url_strerror(code);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Result<ResolvedLocation> ResolveLocation(CURLU* base, std::string_view location) {
  Result<FetchUrl> parsed = ParseFetchUrl(location);
  if (!parsed) return parsed.error();
  CURLU* next = curl_url_dup(base);
  if (next == nullptr) return Failure{UrlReason(CURLUE_OUT_OF_MEMORY), {}};
  // libcurl reads a C string: a Location holding a zero byte ends there, as it always has.
  const std::string terminated(location);
  const CURLUcode code = curl_url_set(next, CURLUPART_URL, terminated.c_str(),
                                      CURLU_ALLOW_SPACE | CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  char* text = nullptr;
  if (code == CURLUE_OK) curl_url_get(next, CURLUPART_URL, &text, 0);
  curl_url_cleanup(next);
  if (code != CURLUE_OK) return Failure{UrlReason(code), {}};
  ResolvedLocation resolved{std::move(*parsed), text != nullptr ? text : ""};
  curl_free(text);
  return resolved;
}

}  // namespace depot
