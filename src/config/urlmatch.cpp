// URL pattern matching. The walk below keeps the pattern and the path in step
// by position: a variable's value is assumed to start in the path at the same
// offset as its colon in the remaining pattern, so literal text between two
// variables only contributes its length.
#include "config/urlmatch.h"

#include <string_view>

namespace tesk {

namespace {

// text from 0-based index to the end; empty when index lies past the end.
std::string_view From(std::string_view text, size_t index) {
  return index < text.size() ? text.substr(index) : std::string_view();
}

// text up to, not including, its first "/"; the whole text when it has none.
std::string_view UpToSlash(std::string_view text) { return text.substr(0, text.find('/')); }

}  // namespace

bool MatchPattern(const std::string& url, const std::string& path, TRequestVars& vars) {
  const size_t firstColon = url.find(':');
  if (firstColon == std::string::npos || firstColon == 0) return false;
  if (std::string_view(path).substr(0, firstColon) != std::string_view(url).substr(0, firstColon))
    return false;

  std::string_view restOfUrl = url;
  std::string_view restOfPath = path;
  bool matched = false;
  vars.Clear();
  // Each pass removes at least the colon from rest_of_url, so the loop ends.
  for (size_t colon = restOfUrl.find(':'); colon != std::string_view::npos;
       colon = restOfUrl.find(':')) {
    const std::string_view name = UpToSlash(From(restOfUrl, colon + 1));
    const std::string_view value = UpToSlash(From(restOfPath, colon));
    restOfPath = From(restOfPath, colon + value.size());
    restOfUrl = From(restOfUrl, colon + name.size() + 1);
    vars.Put(std::string(name), std::string(value));
    if (restOfPath == restOfUrl) matched = true;
  }
  return matched;
}

std::vector<std::string> PatternVariables(const std::string& url) {
  std::vector<std::string> names;
  for (size_t colon = url.find(':'); colon != std::string::npos;) {
    const std::string_view name = UpToSlash(From(url, colon + 1));
    names.emplace_back(name);
    colon = url.find(':', colon + 1 + name.size());
  }
  return names;
}

bool DetectRoute(const TRouteTable& table, const std::string& requestPath, std::string& routeUrl,
                 TRequestVars& requestVars) {
  bool result = false;
  TRequestVars routeVars;
  for (size_t i = 0; i < table.Count(); ++i) {
    const std::string& url = table.KeyAt(i);
    if (!MatchPattern(url, requestPath, routeVars)) continue;
    routeUrl = url;
    requestVars = std::move(routeVars);  // MatchPattern clears it before reuse
    result = true;
  }
  return result;
}

}  // namespace tesk
