#include "fetch/redirect_location.h"

#include <gtest/gtest.h>

#include <string>

namespace depot {
namespace {

TEST(ResolveLocation, LeadsWhereTheNextRequestGoes) {
  struct Case {
    const char* base;
    const char* location;
    const char* expected;  // the address, or the failure's reason
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/dir/page?x=1", "other", "http://127.0.0.1:8080/dir/other", true},
      {"http://127.0.0.1:8080/dir/page", "../up?q#f", "http://127.0.0.1:8080/up?q#f", true},
      {"https://example.test/a", "//other.test/p", "https://other.test/p", true},
      {"http://example.test/", "http://127.0.0.1:9/x", "http://127.0.0.1:9/x", true},
      {"http://example.test/", "/a b", "http://example.test/a%20b", true},
      // An escaped host is decoded, and the decoded "9" is the IPv4 address 0.0.0.9: the address
      // comes out in the form every later parse gives it.
      {"https://example.test", "//%39", "https://0.0.0.9/", true},
      {"http://example.test/", "/bad%zz", "invalid URL escape \"%zz\"", false},
      // ...and one that decodes to a byte no host may hold fails as the Location it came from.
      {"https://example.test", "//%7f", "bad hostname", false},
  };
  for (const Case& c : cases) {
    CURLU* base = curl_url();
    ASSERT_EQ(curl_url_set(base, CURLUPART_URL, c.base, 0), CURLUE_OK) << c.base;
    const Result<ResolvedLocation> resolved = ResolveLocation(base, c.location);
    curl_url_cleanup(base);
    ASSERT_EQ(resolved.ok(), c.ok) << c.location;
    EXPECT_EQ(resolved ? resolved->url : resolved.error().message, c.expected) << c.location;
  }
}

}  // namespace
}  // namespace depot
