// URL pattern matching: finds the route whose url pattern (with ":name"
// variables) matches a request path, and the values of its variables.
//
// Thread safety: reads only its arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/routetable.h"
#include "util/orderedmap.h"

namespace tesk {

// Variable name -> value, in the order the pattern names them.
using TRequestVars = TOrderedMap<std::string>;

// Matches one pattern against a path. Returns false for a url without a colon.
// On a match, vars holds this pattern's variables.
bool MatchPattern(const std::string& url, const std::string& path, TRequestVars& vars);

// The names of the variables of a url pattern, in order: each ":" starts
// one, and its name runs up to the next "/".
std::vector<std::string> PatternVariables(const std::string& url);

// A path that both url patterns match, if a simple one exists: segment by
// segment, the literal text where either pattern has one, else a sample
// value. Nothing for equal urls, for a url that is no pattern, and when the
// sample does not match both (patterns that cannot meet, or meet only in
// paths this does not try). --check warns of the overlap it finds.
std::optional<std::string> SharedPath(const std::string& a, const std::string& b);

// Walks table in position order; the last matching route wins. On true, routeUrl
// is its url and requestVars holds only its variables. On false routeUrl is
// unchanged and requestVars must not be used.
bool DetectRoute(const TRouteTable& table, const std::string& requestPath, std::string& routeUrl,
                 TRequestVars& requestVars);

}  // namespace tesk
