/*
 * Builds FetchSettings from environment variables: each setting takes the first listed name whose
 * value is non-empty, so uppercase proxy names win over lowercase ones and an empty variable
 * counts as unset.
 */
#include "fetch/fetch_settings.h"

#include <cstdlib>
#include <initializer_list>

namespace depot {
namespace {

// The first of the names that is set to something non-empty.
std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

FetchSettings FetchSettings::FromEnvironment() {
  FetchSettings settings;
  settings.http_proxy = FirstSet({"HTTP_PROXY", "http_proxy"});
  settings.https_proxy = FirstSet({"HTTPS_PROXY", "https_proxy"});
  settings.no_proxy = FirstSet({"NO_PROXY", "no_proxy"});
  // Only presence matters: any non-empty REQUEST_METHOD sets the CGI flag.
  settings.cgi = !FirstSet({"REQUEST_METHOD"}).empty();
  settings.ca_file = FirstSet({"SSL_CERT_FILE"});
  settings.ca_dir = FirstSet({"SSL_CERT_DIR"});
  return settings;
}

}  // namespace depot
