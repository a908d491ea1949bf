// URL pattern matching. The walk below keeps the pattern and the path in step
// by position: a variable's value is assumed to start in the path at the same
// offset as its colon in the remaining pattern, so literal text between two
// variables only contributes its length.
#include "config/urlmatch.h"

#include <string_view>

namespace tesk {

namespace {

// Text from 0-based Index to the end; empty when Index lies past the end.
std::string_view From(std::string_view Text, size_t Index) {
  return Index < Text.size() ? Text.substr(Index) : std::string_view();
}

// Text up to, not including, its first "/"; the whole text when it has none.
std::string_view UpToSlash(std::string_view Text) { return Text.substr(0, Text.find('/')); }

}  // namespace

bool MatchPattern(const std::string& Url, const std::string& Path, TRequestVars& Vars) {
  const size_t first_colon = Url.find(':');
  if (first_colon == std::string::npos || first_colon == 0) return false;
  if (std::string_view(Path).substr(0, first_colon) != std::string_view(Url).substr(0, first_colon))
    return false;

  std::string_view rest_of_url = Url;
  std::string_view rest_of_path = Path;
  bool matched = false;
  Vars.Clear();
  // Each pass removes at least the colon from rest_of_url, so the loop ends.
  for (size_t colon = rest_of_url.find(':'); colon != std::string_view::npos;
       colon = rest_of_url.find(':')) {
    const std::string_view name = UpToSlash(From(rest_of_url, colon + 1));
    const std::string_view value = UpToSlash(From(rest_of_path, colon));
    rest_of_path = From(rest_of_path, colon + value.size());
    rest_of_url = From(rest_of_url, colon + name.size() + 1);
    Vars.Put(std::string(name), std::string(value));
    if (rest_of_path == rest_of_url) matched = true;
  }
  return matched;
}

std::vector<std::string> PatternVariables(const std::string& Url) {
  std::vector<std::string> names;
  for (size_t colon = Url.find(':'); colon != std::string::npos;) {
    const std::string_view name = UpToSlash(From(Url, colon + 1));
    names.emplace_back(name);
    colon = Url.find(':', colon + 1 + name.size());
  }
  return names;
}

bool DetectRoute(const TRouteTable& Table, const std::string& request_path, std::string& route_url,
                 TRequestVars& request_vars) {
  bool result = false;
  TRequestVars route_vars;
  for (size_t i = 0; i < Table.Count(); ++i) {
    const std::string& url = Table.KeyAt(i);
    if (!MatchPattern(url, request_path, route_vars)) continue;
    route_url = url;
    request_vars = std::move(route_vars);  // MatchPattern clears it before reuse
    result = true;
  }
  return result;
}

}  // namespace tesk
