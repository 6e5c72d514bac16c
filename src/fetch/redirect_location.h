#pragma once
// Where a redirect leads: its Location resolved against the address just requested, the way the
// next request will be made. Pure apart from libcurl's URL functions, so fuzzers drive it too.

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "fetch/fetch_url.h"

namespace depot {

struct ResolvedLocation {
  FetchUrl location;  // the Location as our URL checks read it
  std::string url;    // the absolute address it leads to
};

// Fails when the Location does not pass ParseFetchUrl or libcurl cannot resolve it; the message
// is the reason only.
Result<ResolvedLocation> ResolveLocation(CURLU* base, std::string_view location);

// libcurl's text for a URL failure, starting in lower case as our reasons do.
std::string UrlReason(CURLUcode code);

}  // namespace depot
