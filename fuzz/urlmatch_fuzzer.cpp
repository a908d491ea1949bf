// Fuzzes URL pattern matching. The input is NUL-separated: route url
// patterns, then the request path as the last piece. Every pattern is matched
// on its own, then the patterns as a route table; the table's answer must be
// the url equal to the path, else the last pattern that matches on its own,
// with that pattern's variables.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "config/urlmatch.h"
#include "fuzzinput.h"
#include "routes/routetable.h"

namespace {

using tesk::fuzz::Require;

bool SameVars(const tesk::TRequestVars& a, const tesk::TRequestVars& b) {
  if (a.Count() != b.Count()) return false;
  for (size_t i = 0; i < a.Count(); ++i) {
    if (a.KeyAt(i) != b.KeyAt(i) || a.Get(a.KeyAt(i)) != b.Get(b.KeyAt(i))) return false;
  }
  return true;
}

// What a match of url against path promises whatever the algorithm: the text
// before the first colon is the same in both, and no variable name or value
// runs over a "/".
void CheckMatch(const std::string& url, const std::string& path, const tesk::TRequestVars& vars) {
  const size_t colon = url.find(':');
  Require(colon != std::string::npos && colon > 0, "a url without a variable matched");
  Require(path.compare(0, colon, url, 0, colon) == 0, "the text before the variable differs");
  for (const auto& [name, value] : vars) {
    Require(name.find('/') == std::string::npos, "a variable name holds a slash");
    Require(value.find('/') == std::string::npos, "a variable value holds a slash");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> pieces =
      tesk::fuzz::SplitInput(data, size, std::numeric_limits<size_t>::max());
  const std::string path(pieces.back());

  tesk::TOrderedMap<tesk::TRoutePlan> plans;
  bool exact = false;
  std::string expectedUrl;
  tesk::TRequestVars expectedVars;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string url(pieces[i]);
    // A url given twice keeps its first position in the table.
    if (plans.Find(url) != nullptr) continue;
    tesk::TRouteJson route;
    route.url = url;
    plans.Put(url, tesk::CompileRoute(route).Plan);
    exact = exact || url == path;
    tesk::TRequestVars vars;
    if (tesk::MatchPattern(url, path, vars)) {
      CheckMatch(url, path, vars);
      expectedUrl = url;
      expectedVars = std::move(vars);
    }
  }

  const tesk::TRouteTable table(std::move(plans));
  const tesk::TRouteMatch match = table.Match(path);
  if (exact) {
    Require(match.Plan != nullptr && !match.ByPattern && match.Plan->Definition.url == path,
            "the table did not choose the url equal to the path");
    return 0;
  }
  Require((match.Plan != nullptr) == !expectedUrl.empty(),
          "the table and the single matches disagree");
  if (match.Plan != nullptr) {
    Require(match.Plan->Definition.url == expectedUrl, "the table chose another route");
    Require(SameVars(match.Vars, expectedVars), "the table's variables differ");
  }
  return 0;
}
