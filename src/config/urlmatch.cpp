// URL pattern matching. The walk below keeps the pattern and the path in step
// by position: a variable's value is assumed to start in the path at the same
// offset as its colon in the remaining pattern, so literal text between two
// variables only contributes its length.
#include "config/urlmatch.h"

#include <string_view>
#include <vector>

namespace tesk {

namespace {

// text from 0-based index to the end; empty when index lies past the end.
std::string_view From(std::string_view text, size_t index) {
  return index < text.size() ? text.substr(index) : std::string_view();
}

// text up to, not including, its first "/"; the whole text when it has none.
std::string_view UpToSlash(std::string_view text) { return text.substr(0, text.find('/')); }

// Whether MatchPattern can match url at all: it has a colon after its start.
bool IsPattern(std::string_view url) {
  const size_t colon = url.find(':');
  return colon != std::string_view::npos && colon != 0;
}

// The parts of url between its slashes.
std::vector<std::string_view> Segments(std::string_view url) {
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    const size_t slash = url.find('/', start);
    segments.push_back(url.substr(start, slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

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
  // Each pass removes at least the colon from restOfUrl, so the loop ends.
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

std::optional<std::string> SharedPath(const std::string& a, const std::string& b) {
  if (a == b || !IsPattern(a) || !IsPattern(b)) return std::nullopt;
  const std::vector<std::string_view> segmentsA = Segments(a);
  const std::vector<std::string_view> segmentsB = Segments(b);
  if (segmentsA.size() != segmentsB.size()) return std::nullopt;
  std::string path;
  for (size_t i = 0; i < segmentsA.size(); ++i) {
    if (i > 0) path += '/';
    const std::string_view segmentA = segmentsA[i];
    const std::string_view segmentB = segmentsB[i];
    if (segmentA.find(':') == std::string_view::npos) {
      path += segmentA;
    } else if (segmentB.find(':') == std::string_view::npos) {
      path += segmentB;
    } else {
      path.append(segmentA.substr(0, segmentA.find(':'))).append("1");
    }
  }
  TRequestVars ignored;
  if (!MatchPattern(a, path, ignored) || !MatchPattern(b, path, ignored)) return std::nullopt;
  return path;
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
