// URL patterns: a route url with ":name" variables, compiled once, matched
// against request paths, giving the values of its variables.
//
// Thread safety: a TUrlPattern is immutable once built; the functions read
// only their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/orderedmap.h"

namespace tesk {

// Variable name -> value, in the order the pattern names them.
using TRequestVars = TOrderedMap<std::string>;

// A url compiled for matching. The match keeps the pattern and the path in
// step by position: a variable's value is taken to start in the path at the
// same offset as its colon in the remaining pattern, so literal text between
// two variables only contributes its length.
class TUrlPattern {
 public:
  TUrlPattern() = default;
  explicit TUrlPattern(std::string_view url);

  // Whether Match can ever succeed: the url has a colon after its start.
  bool IsPattern() const { return isPattern_; }

  // On true, vars holds this pattern's variables (it is cleared first).
  bool Match(std::string_view path, TRequestVars& vars) const;

  // The variable names in order: each ":" starts one, and its name runs up
  // to the next "/".
  std::vector<std::string> Variables() const;

 private:
  // One variable: where its colon lies in the pattern left after the
  // previous variable, its name, and the pattern left after it.
  struct TStep {
    size_t Colon;
    std::string Name;
    std::string RestOfUrl;
  };

  bool isPattern_ = false;
  std::string prefix_;  // the url before its first colon
  std::vector<TStep> steps_;
};

// Matches one pattern against a path. Returns false for a url without a colon.
// On a match, vars holds this pattern's variables.
bool MatchPattern(const std::string& url, const std::string& path, TRequestVars& vars);

// The names of the variables of a url pattern (TUrlPattern::Variables).
std::vector<std::string> PatternVariables(const std::string& url);

// A path that both url patterns match, if a simple one exists: segment by
// segment, the literal text where either pattern has one, else a sample
// value. Nothing for equal urls, for a url that is no pattern, and when the
// sample does not match both (patterns that cannot meet, or meet only in
// paths this does not try). --check warns of the overlap it finds.
std::optional<std::string> SharedPath(const std::string& a, const std::string& b);

}  // namespace tesk
