#include "http/crosssite.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tesk {
namespace {

// Empty text means no normal form: "null", a missing scheme or host, or a path beyond "/".
TEST(NormalOrigin, Table) {
  const std::pair<const char*, const char*> kCases[] = {
      {"http://a.example", "http://a.example:80"},
      {"https://A.Example", "https://a.example:443"},
      {"https://a.example:8443", "https://a.example:8443"},
      {"http://a.example/", "http://a.example:80"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[::1]", "http://[::1]:80"},
      {"null", ""},
      {"a.example", ""},
      {"http://", ""},
      {"http://a.example/path", ""},
  };
  for (const auto& [origin, normal] : kCases) {
    EXPECT_EQ(NormalOrigin(origin), normal) << origin;
  }
}

// Name labels a failing row; Forbidden is the expected answer.
struct TWriteCase {
  const char* Name;
  const char* Method;
  std::vector<std::pair<std::string, std::string>> Headers;
  bool Forbidden;
};

THTTPRequest Request(const TWriteCase& row) {
  THTTPRequest request;
  request.Method = row.Method;
  request.URL = "/api/books";
  request.Headers.Add("Host", "shop.example:8080");
  for (const auto& [name, value] : row.Headers) request.Headers.Add(name, value);
  return request;
}

// GET and HEAD pass whatever their source. A Sec-Fetch-Site header decides alone, and only
// cross-site forbids. Without that header, Origin must match the request's scheme, host and port
// after normalising; no Origin allows and "null" forbids.
TEST(IsForbiddenCrossSiteWrite, ComparesTheSourceWithTheRequestsOwnSite) {
  const TWriteCase kCases[] = {
      {"no source headers (not a browser page)", "POST", {}, false},
      {"GET from anywhere", "GET", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"HEAD from anywhere", "HEAD", {{"Origin", "http://evil.example"}}, false},
      {"cross-site fetch", "POST", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"cross-site DELETE", "DELETE", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-origin fetch", "POST", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"same-site fetch", "POST", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"typed by the user", "POST", {{"Sec-Fetch-Site", "none"}}, false},
      {"Sec-Fetch-Site decides over Origin",
       "POST",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}},
       false},
      {"own origin", "POST", {{"Origin", "http://shop.example:8080"}}, false},
      {"own origin, host in capitals", "POST", {{"Origin", "http://SHOP.example:8080"}}, false},
      {"other host", "POST", {{"Origin", "http://evil.example:8080"}}, true},
      {"other port", "POST", {{"Origin", "http://shop.example:9090"}}, true},
      {"other scheme", "POST", {{"Origin", "https://shop.example:8080"}}, true},
      {"opaque origin", "POST", {{"Origin", "null"}}, true},
      {"behind a TLS proxy",
       "POST",
       {{"Origin", "https://shop.example:8080"}, {"X-Forwarded-Proto", "https"}},
       false},
  };
  TConfigJson config;
  for (const TWriteCase& row : kCases) {
    EXPECT_EQ(IsForbiddenCrossSiteWrite(config, Request(row)), row.Forbidden) << row.Name;
  }
}

// An AllowedOrigins entry matches after normalising, and it outweighs even Sec-Fetch-Site
// cross-site. Origins not listed stay forbidden, while CrossSiteWrites "allow" lets every origin
// through.
TEST(IsForbiddenCrossSiteWrite, AllowedOriginsAndAllowLetWritesThrough) {
  const TWriteCase kForeign = {
      "partner",
      "POST",
      {{"Origin", "https://partner.example"}, {"Sec-Fetch-Site", "cross-site"}},
      true};
  TConfigJson config;
  ASSERT_TRUE(IsForbiddenCrossSiteWrite(config, Request(kForeign)));

  config.AllowedOrigins = {"https://other.example", "HTTPS://partner.example:443"};
  EXPECT_FALSE(IsForbiddenCrossSiteWrite(config, Request(kForeign)));
  const TWriteCase kOther = {"other", "POST", {{"Origin", "https://evil.example"}}, true};
  EXPECT_TRUE(IsForbiddenCrossSiteWrite(config, Request(kOther)));

  config.AllowedOrigins.clear();
  config.CrossSiteWrites = "allow";
  EXPECT_FALSE(IsForbiddenCrossSiteWrite(config, Request(kForeign)));
  EXPECT_FALSE(IsForbiddenCrossSiteWrite(config, Request(kOther)));
}

}  // namespace
}  // namespace tesk
