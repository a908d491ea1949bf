// Compiling route files: what the plan makes of the words of a route, and the
// diagnostics of every problem a route file can have, within one file and
// between files.
#include "routes/routeplan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/json.h"
#include "routes/routetable.h"
#include "support/routecases.h"
#include "support/tempdir.h"

namespace tesk {
namespace {

using testing::TTempDir;

// A diagnostic as "line L, pos P: message", or just the message without a place.
std::string Describe(const TDiagnostic& diagnostic) {
  if (diagnostic.Line == 0) return diagnostic.Message;
  return "line " + std::to_string(diagnostic.Line) + ", pos " + std::to_string(diagnostic.Pos) +
         ": " + diagnostic.Message;
}

// Keeps the order of the diagnostics. A whole vector of strings can then be compared with
// EXPECT_EQ, and one failure shows every line that differs.
std::vector<std::string> Describe(const std::vector<TDiagnostic>& diagnostics) {
  std::vector<std::string> lines;
  for (const TDiagnostic& diagnostic : diagnostics) lines.push_back(Describe(diagnostic));
  return lines;
}

// A route file read, bound and compiled as the loader does it, named file,
// with views looked for in publicDir.
TRouteFile CompileText(const std::string& file, const std::string& text,
                       const std::string& publicDir = "") {
  // The parsed document lives inside the returned TRouteFile, and the compile context gets a
  // pointer into it. The line and pos of each diagnostic are therefore positions in this text. The
  // optional slot starts empty and is filled by the compile below.
  TRouteFile compiled{file, ParseJson(text), std::nullopt, ""};
  TRouteJson route;
  // Binding fills route from the parsed document, so the compiler sees the same members the loader
  // would bind from this text.
  BindJsonDocument(*compiled.Document, TRouteJson::ClassName,
                   [&route](TJsonBinder& binder) { route.Bind(binder); });
  // The file name is copied into every diagnostic's File, which DiagnosticsOfOneFile checks. With
  // the default empty publicDir, no view directory is given, as in the cross-file cases whose
  // routes name no view.
  compiled.Compiled = CompileRoute(route, {file, &*compiled.Document, publicDir});
  return compiled;
}

// ---------------------------------------------------------------------------
// Diagnostics of one file.

struct TDiagnosticCase {
  // Shown by SCOPED_TRACE, so a failure names its case.
  const char* Name;
  // The JSON text of one route file, compiled as "t.json".
  std::string Route;
  // The expected diagnostics in the order the compiler reports them; an empty list means a clean
  // route.
  std::vector<std::string> Diagnostics;
};

// Cases beyond the shared ones (support/routecases.h).
const TDiagnosticCase kDiagnosticCases[] = {
    {"a clean route",
     R"j({"url": "/items/:id",
  "get": {"enabled": true, "execute": "read", "sql": "select name from t where id = :_request_id",
    "fields": [{"name": "_request_id", "escape": "integer"}],
    "session_conditions": [{"field": "level", "s_operator": ">", "value": "2"}],
    "action": {"return": "html", "view": "list.html", "escape": "html",
               "session_set": "RESULT_FIRST_ROW", "session_renew": true}},
  "post": {"enabled": true, "execute": "write", "sql": "update t set n = :N",
    "fields": [{"name": "n", "escape": "boolean"}],
    "action": {"return": "json", "types": "native"}}})j",
     {}},
    {"empty url",
     R"j({"url": ""})j",
     {"line 1, pos 8: url is not set; no request reaches this route"}},
    {"execute without a statement", R"j({"url": "/a", "get": {"execute": "raed"}})j", {}},
    {"places fall back to the element, then to none",
     R"j({"url": "/a",
  "get": {"fields": [{"name": "x"}], "session_conditions": [{"field": "f"}]}})j",
     {"line 2, pos 21: get: field \"x\": escape \"\" is not one of string, md5, integer, bool, "
      "boolean; the parameter stays unbound",
      "line 2, pos 30: get: field \"x\" has no placeholder :x in sql",
      "line 2, pos 60: get: condition on \"f\": operator \"\" is not one of =, !=, >, <; it "
      "never passes"}},
};

// Writes three view templates into a fresh temporary directory: one with a closed [repeat] block,
// one with no block, and one whose [repeat] is never closed. Routes in the cases can then name
// views that really exist.
class RoutePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("list.html", "<ul>\n[repeat]<li>[name]</li>\n[/repeat]</ul>\n");
    dir_.Write("flat.html", "<p>no block</p>\n");
    dir_.Write("open.html", "<ul>[repeat]<li>[name]</li>\n");
  }

  // Ends with "/", the same form as the PublicPath the dispatch tests build file names from by
  // appending.
  std::string PublicDir() const { return dir_.Path() + "/"; }

  // A temporary directory for each test, holding the three views.
  TTempDir dir_;
};

// Every case the check reports about one route file comes from the compiler.
TEST_F(RoutePlanTest, DiagnosticsOfTheCheckedCases) {
  // Cases that name any other reporter are skipped, because this test only sees what CompileRoute
  // produces.
  for (const testing::TRouteCase& c : testing::kRouteCases) {
    if (c.ReportedBy != testing::TReportedBy::Compiler) continue;
    SCOPED_TRACE(c.Name);
    // Every case is compiled under the same name, "t.json", with views looked up in the fixture's
    // directory.
    const TRouteFile file = CompileText("t.json", c.Route, PublicDir());
    EXPECT_EQ(Describe(file.Compiled->Diagnostics), c.Lines);
  }
}

TEST_F(RoutePlanTest, DiagnosticsOfOneFile) {
  for (const TDiagnosticCase& c : kDiagnosticCases) {
    SCOPED_TRACE(c.Name);
    const TRouteFile file = CompileText("t.json", c.Route, PublicDir());
    EXPECT_EQ(Describe(file.Compiled->Diagnostics), c.Diagnostics);
    // Every diagnostic of a single-file compile must carry the file name that was passed in,
    // whichever check produced it.
    for (const TDiagnostic& diagnostic : file.Compiled->Diagnostics) {
      EXPECT_EQ(diagnostic.File, "t.json");
    }
  }
}

// Between files: files are given in listing order (the order the server
// reads them) and reported in path order, so "b.json" before "a.json" means
// the directory lists them the other way round.
struct TCrossFileCase {
  // Shown by SCOPED_TRACE.
  const char* Name;
  // Each file holds nothing but its url, and the url is pasted into JSON unescaped, so urls here
  // must not contain a quote or a backslash.
  std::vector<std::pair<std::string, std::string>> Files;  // path, url, in listing order
  // The expected lines, each being the file name, a space, and Describe of the diagnostic.
  std::vector<std::string> Diagnostics;                    // "<file> <diagnostic>"
};

// In the two overlap cases with swapped listing, the report stays at b.json, which is later in
// path order. The file named as served follows listing order: a, then b serves b; b, then a serves
// a.
const TCrossFileCase kCrossFileCases[] = {
    {"distinct urls", {{"a.json", "/a/:id"}, {"b.json", "/b/:id"}, {"c.json", "/a"}}, {}},
    {"the same url twice, reported at the later path",
     {{"b.json", "/items"}, {"a.json", "/items"}},
     {"b.json line 1, pos 8: url \"/items\" is also the url of a.json; only one of them is "
      "served"}},
    {"overlapping patterns, the later listed file served",
     {{"a.json", "/items/:id"}, {"b.json", "/items/:name"}},
     {"b.json line 1, pos 8: url pattern \"/items/:name\" and the pattern \"/items/:id\" of "
      "a.json both match paths such as \"/items/1\"; the file the directory lists later is "
      "served, now b.json; keep patterns from overlapping"}},
    {"overlapping patterns listed against path order",
     {{"b.json", "/items/:name"}, {"a.json", "/items/:id"}},
     {"b.json line 1, pos 8: url pattern \"/items/:name\" and the pattern \"/items/:id\" of "
      "a.json both match paths such as \"/items/1\"; the file the directory lists later is "
      "served, now a.json; keep patterns from overlapping"}},
    {"a literal and a variable segment",
     {{"a.json", "/u/:id/posts"}, {"b.json", "/u/:id/:tab"}},
     {"b.json line 1, pos 8: url pattern \"/u/:id/:tab\" and the pattern \"/u/:id/posts\" of "
      "a.json both match paths such as \"/u/1/posts\"; the file the directory lists later is "
      "served, now b.json; keep patterns from overlapping"}},
    {"patterns that cannot meet", {{"a.json", "/u/:id"}, {"b.json", "/v/:id"}}, {}},
};

// Each file is compiled on its own, without views. CrossFileDiagnostics then receives all of them
// in listing order.
TEST(CrossFileDiagnostics, Table) {
  for (const TCrossFileCase& c : kCrossFileCases) {
    SCOPED_TRACE(c.Name);
    std::vector<TRouteFile> files;
    for (const auto& [path, url] : c.Files) {
      // A one-member route, {"url": "..."}, so the only thing the files can conflict on is the
      // url.
      files.push_back(CompileText(path, "{\"url\": \"" + url + "\"}"));
    }
    std::vector<std::string> lines;
    // The file name comes first because cross-file diagnostics come from different files, and
    // Describe alone would not tell them apart.
    for (const TDiagnostic& diagnostic : CrossFileDiagnostics(files)) {
      lines.push_back(diagnostic.File + " " + Describe(diagnostic));
    }
    EXPECT_EQ(lines, c.Diagnostics);
  }
}

// ---------------------------------------------------------------------------
// The plan.

TEST(RoutePlan, WordsBecomeWhatTheyDo) {
  // Each row gives the five words of a GET method and the value each word should turn into in the
  // plan.
  const struct {
    const char* Execute;
    const char* Return;
    const char* Escape;
    const char* Types;
    const char* SessionSet;
    TExecute ExpectedExecute;
    TAnswerForm ExpectedAnswer;
    TViewValues ExpectedViewValues;
    TJsonValues ExpectedJsonValues;
    TSessionSet ExpectedSessionSet;
  } cases[] = {
      {"read", "json", "html", "native", "RESULT_FIRST_ROW", TExecute::Read, TAnswerForm::Json,
       TViewValues::HtmlEscaped, TJsonValues::Native, TSessionSet::FirstRow},
      {"write", "html", "", "", "", TExecute::Write, TAnswerForm::Html, TViewValues::AsTheyAre,
       TJsonValues::Strings, TSessionSet::Nothing},
      {"Read", "JSON", "HTML", "Native", "result_first_row", TExecute::Nothing,
       TAnswerForm::ConditionValues, TViewValues::AsTheyAre, TJsonValues::Strings,
       TSessionSet::Nothing},
      {"", "", "", "", "", TExecute::Nothing, TAnswerForm::ConditionValues, TViewValues::AsTheyAre,
       TJsonValues::Strings, TSessionSet::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Execute) + "/" + c.Return);
    TRouteJson route;
    // Only get is filled; the other methods keep their defaults.
    route.get.execute = c.Execute;
    route.get.action.return_ = c.Return;
    route.get.action.escape = c.Escape;
    route.get.action.types = c.Types;
    route.get.action.session_set = c.SessionSet;
    // Compiled without a file context, since only the plan is checked here, not diagnostics.
    const TCompiledRoute compiled = CompileRoute(route);
    // Dereferenced without a check. GET has a plan even when nothing but words is set, as
    // VerbsSelectTheirMethod also shows.
    const TMethodPlan& plan = *compiled.Plan.MethodFor("GET");
    EXPECT_EQ(plan.Execute, c.ExpectedExecute);
    EXPECT_EQ(plan.Answer, c.ExpectedAnswer);
    EXPECT_EQ(plan.ViewValues, c.ExpectedViewValues);
    EXPECT_EQ(plan.JsonValues, c.ExpectedJsonValues);
    EXPECT_EQ(plan.SessionSet, c.ExpectedSessionSet);
  }
}

// Parameters are numbered by first appearance and matched without regard to case. In "select :B,
// :a, :b, ':c', :d", :B is 0, :a is 1, :b joins :B at 0, ':c' is quoted text, and :d is 2. So
// field a maps to 1, b to 0, c to none and D to 2.
TEST(RoutePlan, FieldsKnowTheirParameter) {
  TRouteJson route;
  // The :id in the url is not in the sql, so it adds no parameter.
  route.url = "/a/:id";
  route.post.sql = "select :B, :a, :b, ':c', :d";
  route.post.fields = {
      {"a", "string", false}, {"b", "integer", false}, {"c", "md5", false}, {"D", "bogus", false}};
  const TCompiledRoute compiled = CompileRoute(route);
  const TMethodPlan& plan = *compiled.Plan.MethodFor("POST");
  ASSERT_NE(plan.Statement, nullptr);
  // One entry per field, in the order the fields are listed, whether or not a field found its
  // placeholder.
  ASSERT_EQ(plan.Fields.size(), 4u);
  EXPECT_EQ(plan.Fields[0].Parameter, std::optional<size_t>(1));
  EXPECT_EQ(plan.Fields[1].Parameter, std::optional<size_t>(0));  // :B and :b are one
  EXPECT_EQ(plan.Fields[2].Parameter, std::nullopt);              // quoted text is no mark
  // Field "D" finds :d even though its escape is unknown. Finding the parameter and converting the
  // value are separate.
  EXPECT_EQ(plan.Fields[3].Parameter, std::optional<size_t>(2));
  EXPECT_NE(plan.Fields[0].Convert, nullptr);
  EXPECT_EQ(plan.Fields[3].Convert, nullptr);  // unknown escape: left unbound
  // The integer escape converts "12" to an Int of 12.
  EXPECT_EQ(plan.Fields[1].Convert("12").Int, 12);
}

// With no sql there is no statement, so no field can find a placeholder, even one named like a
// field.
TEST(RoutePlan, MethodWithoutStatementHasNone) {
  TRouteJson route;
  route.get.fields = {{"x", "string", false}};
  const TCompiledRoute compiled = CompileRoute(route);
  const TMethodPlan& plan = *compiled.Plan.MethodFor("GET");
  EXPECT_EQ(plan.Statement, nullptr);
  EXPECT_EQ(plan.Fields[0].Parameter, std::nullopt);
}

// Five conditions: the four known operators, then "==", which is not one of them.
TEST(RoutePlan, ConditionOperatorsAreResolved) {
  TRouteJson route;
  route.get.session_conditions = {
      {"a", "=", "x"}, {"a", "!=", "x"}, {"n", ">", "2"}, {"n", "<", "2"}, {"a", "==", "x"}};
  const TCompiledRoute compiled = CompileRoute(route);
  const TMethodPlan& plan = *compiled.Plan.MethodFor("GET");
  ASSERT_EQ(plan.Conditions.size(), 5u);
  const struct {
    const char* Stored;
    bool Passes;
  } expected[] = {{"x", true}, {"x", false}, {"3", true}, {"3", false}};
  // Only the first four have a test; the unknown operator is checked on its own after the loop.
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_NE(plan.Conditions[i].Test, nullptr);
    EXPECT_EQ(plan.Conditions[i].Test(expected[i].Stored, plan.Conditions[i].Value),
              expected[i].Passes)
        << i;
  }
  // The unknown operator gets no test function, so the condition never passes.
  EXPECT_EQ(plan.Conditions[4].Test, nullptr);  // never passes
}

// Verb names must match exactly and in upper case. "delete" and "TRACE" get no plan, while GET has
// a plan with no statement because its sql is empty.
TEST(RoutePlan, VerbsSelectTheirMethod) {
  TRouteJson route;
  route.delete_.sql = "delete";
  const TRoutePlan plan = CompileRoute(route).Plan;
  ASSERT_NE(plan.MethodFor("DELETE"), nullptr);
  EXPECT_NE(plan.MethodFor("DELETE")->Statement, nullptr);
  EXPECT_EQ(plan.MethodFor("GET")->Statement, nullptr);
  EXPECT_EQ(plan.MethodFor("delete"), nullptr);
  EXPECT_EQ(plan.MethodFor("TRACE"), nullptr);
}

}  // namespace
}  // namespace tesk
