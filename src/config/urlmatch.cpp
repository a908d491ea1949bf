// URL pattern matching (see TUrlPattern for how pattern and path are kept
// in step).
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

// Whether a url can match at all: it has a colon after its start.
bool HasVariable(std::string_view url) {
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

TUrlPattern::TUrlPattern(std::string_view url) : isPattern_(HasVariable(url)) {
  std::string_view restOfUrl = url;
  prefix_ = url.substr(0, url.find(':'));
  // Each pass removes at least the colon from restOfUrl, so the loop ends.
  for (size_t colon = restOfUrl.find(':'); colon != std::string_view::npos;
       colon = restOfUrl.find(':')) {
    const std::string_view name = UpToSlash(From(restOfUrl, colon + 1));
    restOfUrl = From(restOfUrl, colon + name.size() + 1);
    steps_.push_back({colon, std::string(name), std::string(restOfUrl)});
  }
}

bool TUrlPattern::Match(std::string_view path, TRequestVars& vars) const {
  if (!isPattern_ || path.substr(0, prefix_.size()) != prefix_) return false;
  std::string_view restOfPath = path;
  bool matched = false;
  vars.Clear();
  for (const TStep& step : steps_) {
    const std::string_view value = UpToSlash(From(restOfPath, step.Colon));
    restOfPath = From(restOfPath, step.Colon + value.size());
    vars.Put(step.Name, std::string(value));
    if (restOfPath == step.RestOfUrl) matched = true;
  }
  return matched;
}

std::vector<std::string> TUrlPattern::Variables() const {
  std::vector<std::string> names;
  for (const TStep& step : steps_) names.push_back(step.Name);
  return names;
}

bool MatchPattern(const std::string& url, const std::string& path, TRequestVars& vars) {
  return TUrlPattern(url).Match(path, vars);
}

std::vector<std::string> PatternVariables(const std::string& url) {
  return TUrlPattern(url).Variables();
}

std::optional<std::string> SharedPath(const std::string& a, const std::string& b) {
  if (a == b || !HasVariable(a) || !HasVariable(b)) return std::nullopt;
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

}  // namespace tesk
