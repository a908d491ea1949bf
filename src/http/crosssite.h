// The check that keeps other sites' pages from writing with a visitor's
// session (cross-site request forgery): it reads the Sec-Fetch-Site and
// Origin headers browsers send, so pages carry no tokens.
//
// Called by the request handler for requests that present a known session.
// Thread safety: pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>

#include "config/configjson.h"
#include "http/httpmessage.h"

namespace tesk {

// The words of CrossSiteWrites; any other (and none) refuses.
inline constexpr std::string_view kCrossSiteAllow = "allow";
inline constexpr std::string_view kCrossSiteRefuse = "refuse";

// An origin "scheme://host[:port]" in comparable form: lower case, the port
// always written ("http://a.example" becomes "http://a.example:80"). "" when
// origin has no "://" or names no host.
std::string NormalOrigin(std::string_view origin);

// The origin of the request's own site: the scheme is the first value of
// X-Forwarded-Proto (set by a TLS proxy in front) or "http", the host and
// port those of the Host header.
std::string OwnOrigin(const THTTPRequest& request);

// Whether request writes (any method but GET and HEAD) from another site
// and must be refused: Sec-Fetch-Site says "cross-site", or, without that
// header, Origin differs from OwnOrigin. Origins listed in
// config.AllowedOrigins may write; CrossSiteWrites "allow" turns the check off.
bool IsForbiddenCrossSiteWrite(const TConfigJson& config, const THTTPRequest& request);

}  // namespace tesk
