#include "http/crosssite.h"

#include <algorithm>

#include "util/textutil.h"

namespace tesk {

namespace {

struct TDefaultPort {
  std::string_view Scheme;
  std::string_view Port;
};
constexpr TDefaultPort kDefaultPorts[] = {{"http", "80"}, {"https", "443"}};

std::string_view DefaultPort(std::string_view scheme) {
  for (const TDefaultPort& entry : kDefaultPorts) {
    if (entry.Scheme == scheme) return entry.Port;
  }
  return {};
}

// scheme://host:port from its parts; authority is "host" or "host:port"
// (an IPv6 host in brackets).
std::string JoinOrigin(const std::string& scheme, std::string_view authority) {
  // A colon counts as the port separator only after the last ']': "[::1]:8080" gives host "[::1]"
  // and port "8080", while "[::1]" has no port and gets the scheme's default.
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  const bool hasPort =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  const std::string_view host = hasPort ? authority.substr(0, colon) : authority;
  const std::string_view port = hasPort ? authority.substr(colon + 1) : DefaultPort(scheme);
  if (host.empty()) return "";
  return scheme + "://" + ToLowerAscii(host) + ":" + std::string(port);
}

std::string_view FirstListValue(std::string_view list) {
  return TrimBlanks(list.substr(0, list.find(',')));
}

bool IsReadMethod(const std::string& method) {
  return EqualsNoCase(method, "GET") || EqualsNoCase(method, "HEAD");
}

bool IsAllowedOrigin(const TConfigJson& config, const std::string& origin) {
  return !origin.empty() &&
         std::any_of(config.AllowedOrigins.begin(), config.AllowedOrigins.end(),
                     [&](const std::string& allowed) { return NormalOrigin(allowed) == origin; });
}

}  // namespace

std::string NormalOrigin(std::string_view origin) {
  const size_t separator = origin.find("://");
  if (separator == std::string_view::npos || separator == 0) return "";
  std::string_view authority = origin.substr(separator + 3);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.find('/') != std::string_view::npos) return "";
  return JoinOrigin(ToLowerAscii(origin.substr(0, separator)), authority);
}

std::string OwnOrigin(const THTTPRequest& request) {
  std::string scheme = ToLowerAscii(FirstListValue(request.Header("X-Forwarded-Proto")));
  if (scheme.empty()) scheme = "http";
  return JoinOrigin(scheme, FirstListValue(request.Header("Host")));
}

bool IsForbiddenCrossSiteWrite(const TConfigJson& config, const THTTPRequest& request) {
  if (config.CrossSiteWrites == kCrossSiteAllow || IsReadMethod(request.Method)) return false;
  const std::string origin = NormalOrigin(request.Header("Origin"));
  if (IsAllowedOrigin(config, origin)) return false;
  if (request.Headers.Has("Sec-Fetch-Site")) {
    return EqualsNoCase(request.Header("Sec-Fetch-Site"), "cross-site");
  }
  // Without an Origin the write comes from no browser page ("null" is a
  // sandboxed or privacy-sensitive one, and so foreign).
  if (!request.Headers.Has("Origin")) return false;
  // An Origin header that fails to normalize is refused outright, without being compared with
  // OwnOrigin.
  return origin.empty() || origin != OwnOrigin(request);
}

}  // namespace tesk
