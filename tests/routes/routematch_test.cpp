// Finding the route of a request path in a table of compiled routes: the
// exact url first, else the last matching pattern.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "routes/routetable.h"

namespace tesk {
namespace {

using TVarList = std::vector<std::pair<std::string, std::string>>;

struct TMatchCase {
  std::vector<std::string> Urls;  // route table keys, in table order
  std::string Path;
  bool Matched;
  std::string Url;  // the winning route when Matched
  TVarList Vars;    // its variables, in pattern order, when it is a pattern
};

TRouteTable TableOf(const std::vector<std::string>& urls) {
  TOrderedMap<TRoutePlan> plans;
  for (const std::string& url : urls) {
    TRouteJson route;
    route.url = url;
    plans.Put(url, CompileRoute(route).Plan);
  }
  return TRouteTable(std::move(plans));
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
    {{":id"}, ":id", true, ":id", {}},  // the exact url
    {{":id/x"}, "/x", false, "", {}},
    // The last matching route in table order wins, with only its variables.
    {{"/a/:x", "/a/:y"}, "/a/1", true, "/a/:y", {{"y", "1"}}},
    {{"/a/:y", "/a/:x"}, "/a/1", true, "/a/:x", {{"x", "1"}}},
    {{"/user/:id", "/user/:id/posts"}, "/user/42", true, "/user/:id", {{"id", "42"}}},
    {{"/user/:id", "/user/:id/posts"}, "/user/42/posts", true, "/user/:id/posts", {{"id", "42"}}},
    // A url without a colon matches only itself, before any pattern.
    {{"/user/42"}, "/user/42", true, "/user/42", {}},
    {{"/user/42", "/user/:id"}, "/user/42", true, "/user/42", {}},
    {{"/user/42"}, "/user/4", false, "", {}},
    {{""}, "", true, "", {}},
    {{}, "/user/42", false, "", {}},
};

TEST(RouteTableMatchTest, ExampleTable) {
  for (const TMatchCase& testCase : kMatchCases) {
    SCOPED_TRACE(Describe(testCase));
    const TRouteTable table = TableOf(testCase.Urls);
    const TRouteMatch match = table.Match(testCase.Path);
    ASSERT_EQ(match.Plan != nullptr, testCase.Matched);
    if (!testCase.Matched) continue;
    EXPECT_EQ(match.Plan->Definition.url, testCase.Url);
    EXPECT_EQ(match.ByPattern, match.Plan->Pattern.IsPattern());
    if (match.ByPattern) {
      EXPECT_EQ(ListOf(match.Vars), testCase.Vars);
    }
  }
}

}  // namespace
}  // namespace tesk
