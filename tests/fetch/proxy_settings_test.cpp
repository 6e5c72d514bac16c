#include "fetch/proxy_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace depot {
namespace {

constexpr const char* kHttpProxy = "http://proxy.test:3128";
constexpr const char* kHttpsProxy = "http://secure-proxy.test:3129";

FetchSettings WithNoProxy(std::string no_proxy) {
  FetchSettings settings;
  settings.http_proxy = kHttpProxy;
  settings.https_proxy = kHttpsProxy;
  settings.no_proxy = std::move(no_proxy);
  return settings;
}

struct Case {
  const char* name;
  FetchSettings settings;
  const char* scheme;
  const char* host;
  int port;
  std::string expected;  // the proxy, "" for direct
};

TEST(ProxySettingsTest, ChoosesTheProxyPerRequest) {
  FetchSettings bare_values;
  bare_values.http_proxy = "proxy.test:3128";
  bare_values.https_proxy = "socks5://socks.test:1080";
  FetchSettings http_only;
  http_only.http_proxy = kHttpProxy;
  FetchSettings https_only;
  https_only.https_proxy = kHttpsProxy;

  const std::vector<Case> cases = {
      {"http uses HTTP_PROXY", WithNoProxy(""), "http", "example.com", 80, kHttpProxy},
      {"https uses HTTPS_PROXY", WithNoProxy(""), "https", "example.com", 443, kHttpsProxy},
      {"https does not fall back to HTTP_PROXY", http_only, "https", "example.com", 443, ""},
      {"http does not use HTTPS_PROXY", https_only, "http", "example.com", 80, ""},
      {"a value without scheme is an http proxy", bare_values, "http", "example.com", 80, "http://proxy.test:3128"},
      {"a value with a scheme stays", bare_values, "https", "example.com", 443, "socks5://socks.test:1080"},
      {"localhost goes direct", WithNoProxy(""), "http", "localhost", 80, ""},
      {"localhost in capitals goes direct", WithNoProxy(""), "http", "LocalHost", 80, ""},
      {"IPv4 loopback goes direct", WithNoProxy(""), "http", "127.8.9.10", 8080, ""},
      {"IPv6 loopback goes direct", WithNoProxy(""), "https", "::1", 443, ""},
      {"a name under localhost is not loopback", WithNoProxy(""), "http", "app.localhost", 80, kHttpProxy},
      {"asterisk sends everything direct", WithNoProxy("*"), "http", "example.com", 80, ""},
      {"domain matches itself", WithNoProxy("foo.com"), "http", "foo.com", 80, ""},
      {"domain matches subdomains", WithNoProxy("foo.com"), "http", "a.b.foo.com", 80, ""},
      {"domain is a whole label", WithNoProxy("foo.com"), "http", "barfoo.com", 80, kHttpProxy},
      {"leading dot excludes the domain itself", WithNoProxy(".foo.com"), "http", "foo.com", 80, kHttpProxy},
      {"leading dot matches subdomains", WithNoProxy(".foo.com"), "http", "www.foo.com", 80, ""},
      {"leading asterisk is like a dot", WithNoProxy("*.foo.com"), "http", "foo.com", 80, kHttpProxy},
      {"leading asterisk matches subdomains", WithNoProxy("*.foo.com"), "https", "www.foo.com", 443, ""},
      {"entries are trimmed and case-blind", WithNoProxy(" other.org , Foo.COM "), "http", "WWW.foo.com", 80, ""},
      {"domain with the request's port", WithNoProxy("foo.com:8080"), "http", "foo.com", 8080, ""},
      {"domain with another port", WithNoProxy("foo.com:8080"), "http", "foo.com", 80, kHttpProxy},
      {"default port counts as written", WithNoProxy("foo.com:443"), "https", "foo.com", 443, ""},
      {"IP address", WithNoProxy("10.1.2.3"), "http", "10.1.2.3", 80, ""},
      {"other IP address", WithNoProxy("10.1.2.3"), "http", "10.1.2.4", 80, kHttpProxy},
      {"IP address with port", WithNoProxy("10.1.2.3:81"), "http", "10.1.2.3", 81, ""},
      {"IP address with other port", WithNoProxy("10.1.2.3:81"), "http", "10.1.2.3", 80, kHttpProxy},
      {"IPv4 range", WithNoProxy("10.0.0.0/8"), "http", "10.200.1.1", 80, ""},
      {"outside the IPv4 range", WithNoProxy("10.0.0.0/8"), "http", "11.0.0.1", 80, kHttpProxy},
      {"IPv6 range", WithNoProxy("2001:db8::/32"), "https", "2001:db8:0:1::5", 443, ""},
      {"outside the IPv6 range", WithNoProxy("2001:db8::/32"), "https", "2001:db9::5", 443, kHttpsProxy},
      {"bare IPv6 address", WithNoProxy("2001:db8::1"), "https", "2001:db8::1", 443, ""},
      {"bracketed IPv6 address with port", WithNoProxy("[2001:db8::1]:8443"), "https", "2001:db8::1", 8443, ""},
      {"IP entry does not match a name", WithNoProxy("10.1.2.3"), "http", "ten.example", 80, kHttpProxy},
      {"empty entries are skipped", WithNoProxy(",,"), "http", "example.com", 80, kHttpProxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> proxy = ProxyRules(c.settings).ProxyFor(c.scheme, c.host, c.port);
    ASSERT_TRUE(proxy.ok()) << proxy.error().message;
    EXPECT_EQ(*proxy, c.expected);
  }
}

TEST(ProxySettingsTest, CgiProgramRefusesTheHttpProxy) {
  FetchSettings cgi = WithNoProxy("foo.com");
  cgi.cgi = true;
  ProxyRules rules(cgi);
  // HTTP_PROXY may have come from a client's "Proxy:" header: never used, whatever the address.
  for (const char* host : {"example.com", "foo.com", "localhost"}) {
    SCOPED_TRACE(host);
    Result<std::string> refused = rules.ProxyFor("http", host, 80);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "refusing to use HTTP_PROXY value in CGI environment");
  }
  Result<std::string> https = rules.ProxyFor("https", "example.com", 443);
  ASSERT_TRUE(https.ok());
  EXPECT_EQ(*https, kHttpsProxy);

  FetchSettings cgi_without_http_proxy;
  cgi_without_http_proxy.cgi = true;
  Result<std::string> direct = ProxyRules(cgi_without_http_proxy).ProxyFor("http", "example.com", 80);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, "");
}

TEST(ProxySettingsTest, EnvironmentPrefersUpperCaseNamesWhenSet) {
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                         "no_proxy",   "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  for (const char* name : names) ::unsetenv(name);
  ::setenv("HTTP_PROXY", "upper:1", 1);
  ::setenv("http_proxy", "lower:1", 1);
  ::setenv("HTTPS_PROXY", "", 1);  // empty counts as unset
  ::setenv("https_proxy", "lower:2", 1);
  ::setenv("no_proxy", "foo.com", 1);
  ::setenv("SSL_CERT_FILE", "/certs/roots.pem", 1);
  FetchSettings settings = FetchSettings::FromEnvironment();
  EXPECT_EQ(settings.http_proxy, "upper:1");
  EXPECT_EQ(settings.https_proxy, "lower:2");
  EXPECT_EQ(settings.no_proxy, "foo.com");
  EXPECT_FALSE(settings.cgi);
  EXPECT_EQ(settings.ca_file, "/certs/roots.pem");
  EXPECT_EQ(settings.ca_dir, "");

  ::setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_TRUE(FetchSettings::FromEnvironment().cgi);
  for (const char* name : names) ::unsetenv(name);
}

}  // namespace
}  // namespace depot
