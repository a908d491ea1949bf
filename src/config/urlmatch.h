// URL pattern matching: finds the route whose url pattern (with ":name"
// variables) matches a request path, and the values of its variables.
//
// Thread safety: reads only its arguments.
#pragma once

#include <string>
#include <vector>

#include "config/routetable.h"
#include "util/orderedmap.h"

namespace tesk {

// Variable name -> value, in the order the pattern names them.
using TRequestVars = TOrderedMap<std::string>;

// Matches one pattern against a path. Returns false for a url without a colon.
// On a match, Vars holds this pattern's variables.
bool MatchPattern(const std::string& Url, const std::string& Path, TRequestVars& Vars);

// The names of the variables of a url pattern, in order: each ":" starts
// one, and its name runs up to the next "/".
std::vector<std::string> PatternVariables(const std::string& Url);

// Walks Table in position order; the last matching route wins. On true, route_url
// is its url and request_vars holds only its variables. On false route_url is
// unchanged and request_vars must not be used.
bool DetectRoute(const TRouteTable& Table, const std::string& request_path, std::string& route_url,
                 TRequestVars& request_vars);

}  // namespace tesk
