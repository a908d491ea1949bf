#include "config/urlmatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tesk {
namespace {

using TVarList = std::vector<std::pair<std::string, std::string>>;

TVarList ListOf(const TRequestVars& vars) { return TVarList(vars.begin(), vars.end()); }

// A request reuses nothing from an earlier request, but MatchPattern is also
// called with a map that already holds another pattern's variables.
TEST(MatchPatternTest, ReplacesEarlierVariables) {
  TRequestVars vars;
  ASSERT_TRUE(MatchPattern("/a/:x/:y", "/a/1/2", vars));
  ASSERT_TRUE(MatchPattern("/b/:z", "/b/3", vars));
  EXPECT_EQ(ListOf(vars), (TVarList{{"z", "3"}}));
}

}  // namespace
// Overlap is confirmed by MatchPattern itself, so a path found is one both
// patterns serve.
TEST(SharedPathTest, FindsAPathBothPatternsMatch) {
  struct TCase {
    const char* A;
    const char* B;
    std::optional<std::string> Expected;
  };
  const TCase cases[] = {
      {"/items/:id", "/items/:name", "/items/1"},
      {"/items/:id/edit", "/items/new/:action", "/items/new/edit"},
      {"/items/:id", "/items/:id", std::nullopt},       // the same url: reported as such
      {"/items/:id", "/item/:id", std::nullopt},        // literal text differs
      {"/items/:id", "/items/:id/edit", std::nullopt},  // more segments
      {"/items/:id", "/items/new", std::nullopt},       // an exact url always wins
      {"/a/:x/b", "/a/:y/c", std::nullopt},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(SharedPath(c.A, c.B), c.Expected) << c.A << " ~ " << c.B;
    EXPECT_EQ(SharedPath(c.B, c.A).has_value(), c.Expected.has_value()) << c.B << " ~ " << c.A;
  }
}

}  // namespace tesk
