#pragma once
// What the environment says about outbound fetches: proxies, the CGI flag and certificate
// locations. Read once, at the first fetch, and kept for the life of the process.

#include <chrono>
#include <string>

namespace depot {

struct FetchSettings {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy: for http addresses
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy: for https addresses
  std::string no_proxy;     // NO_PROXY, else no_proxy: addresses that go direct
  bool cgi = false;         // REQUEST_METHOD is set: the process runs as a CGI program
  std::string ca_file;      // SSL_CERT_FILE: trusted roots in place of the system bundle
  std::string ca_dir;       // SSL_CERT_DIR: trusted root folders in place of the system ones

  // Not from the environment. Whether loopback, private and other internal addresses may be
  // fetched: [app] FetchAllowPrivate.
  bool allow_private = false;
  // Tests shorten them.
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds tls_handshake_timeout{10'000};

  static FetchSettings FromEnvironment();
};

}  // namespace depot
