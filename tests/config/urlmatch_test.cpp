#include "config/urlmatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tesk {
namespace {

using TVarList = std::vector<std::pair<std::string, std::string>>;

struct TMatchCase {
  std::vector<std::string> Urls;  // route table keys, in table order
  std::string Path;
  bool Matched;
  std::string Url;  // the winning route when Matched
  TVarList Vars;    // its variables, in pattern order
};

TRouteTable TableOf(const std::vector<std::string>& urls) {
  TRouteTable table;
  for (const std::string& url : urls) {
    TRouteJson route;
    route.url = url;
    table.Put(url, route);
  }
  return table;
}

TVarList ListOf(const TRequestVars& vars) { return TVarList(vars.begin(), vars.end()); }

std::string Describe(const TMatchCase& row) {
  std::string text = "path \"" + row.Path + "\" against";
  for (const std::string& url : row.Urls) text += " \"" + url + "\"";
  return text;
}

const std::vector<TMatchCase> kMatchCases = {
    // A single variable.
    {{"/user/:id"}, "/user/42", true, "/user/:id", {{"id", "42"}}},
    {{"/user/:id"}, "/user/", true, "/user/:id", {{"id", ""}}},
    {{"/user/:id"}, "/user", false, "", {}},
    {{"/user/:id"}, "/user/42/", false, "", {}},
    {{"/user/:id"}, "/user/42/posts", false, "", {}},
    {{"/user/:id"}, "/User/42", false, "", {}},
    // Literal text after the last variable must equal the rest of the path.
    {{"/user/:id/posts"}, "/user/42/posts", true, "/user/:id/posts", {{"id", "42"}}},
    {{"/user/:id/posts"}, "/user/42/other", false, "", {}},
    {{"/user/:id/posts"}, "/user/42/posts/", false, "", {}},
    // Literal text between variables counts by its length only.
    {{"/shop/:category/item/:sku"},
     "/shop/tools/item/7",
     true,
     "/shop/:category/item/:sku",
     {{"category", "tools"}, {"sku", "7"}}},
    {{"/shop/:category/item/:sku"},
     "/shop/tools/part/7",
     true,
     "/shop/:category/item/:sku",
     {{"category", "tools"}, {"sku", "7"}}},
    {{"/shop/:category/item/:sku"}, "/shop/tools/thing/7", false, "", {}},
    // A name runs to the next "/", across dots and colons.
    {{"/file/:name.json"},
     "/file/report.json",
     true,
     "/file/:name.json",
     {{"name.json", "report.json"}}},
    {{"/t/:a:b"}, "/t/5", true, "/t/:a:b", {{"a:b", "5"}}},
    // A name used twice keeps one entry with the later value.
    {{"/p/:id/q/:id"}, "/p/1/q/2", true, "/p/:id/q/:id", {{"id", "2"}}},
    // An empty literal prefix never matches.
    {{":id"}, "42", false, "", {}},
    {{":id"}, ":id", false, "", {}},
    {{":id/x"}, "/x", false, "", {}},
    // The last matching route in table order wins, with only its variables.
    {{"/a/:x", "/a/:y"}, "/a/1", true, "/a/:y", {{"y", "1"}}},
    {{"/a/:y", "/a/:x"}, "/a/1", true, "/a/:x", {{"x", "1"}}},
    {{"/user/:id", "/user/:id/posts"}, "/user/42", true, "/user/:id", {{"id", "42"}}},
    {{"/user/:id", "/user/:id/posts"}, "/user/42/posts", true, "/user/:id/posts", {{"id", "42"}}},
    // Urls without a colon are left to the exact lookup.
    {{"/user/42"}, "/user/42", false, "", {}},
    {{""}, "", false, "", {}},
    {{}, "/user/42", false, "", {}},
};

TEST(DetectRouteTest, ExampleTable) {
  for (const TMatchCase& testCase : kMatchCases) {
    SCOPED_TRACE(Describe(testCase));
    const TRouteTable table = TableOf(testCase.Urls);
    std::string rurl = "unchanged";
    TRequestVars vars;
    ASSERT_EQ(DetectRoute(table, testCase.Path, rurl, vars), testCase.Matched);
    if (!testCase.Matched) {
      EXPECT_EQ(rurl, "unchanged");
      continue;
    }
    EXPECT_EQ(rurl, testCase.Url);
    EXPECT_EQ(ListOf(vars), testCase.Vars);
  }
}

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
