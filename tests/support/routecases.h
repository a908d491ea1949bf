// Route files with problems and the lines reported about them, shared by the
// tests of the route compiler and of the installation check, so that both
// are held to the same texts. In the check's report each line is preceded by
// the file name ("$DIR/routes/t.json: "). The check runs with the public
// files list.html, flat.html and open.html of the fixtures, and with
// routes/good.json holding the url "/items/:id".
#pragma once

#include <string>
#include <vector>

namespace tesk::testing {

// Who reports a case: the compiler of one route file, or only the check
// (documents that cannot be read, other files, the database).
enum class TReportedBy { Compiler, Check };

// One table entry pairs a route document with all the lines expected about it. The same entry
// serves the compiler test and the check test.
struct TRouteCase {
  // Distinct across the table, so a failing case can be told apart by this label alone.
  const char* Name;
  // Check marks cases the compiler of a single file cannot produce. "document error" and "top
  // level array" fail before any route exists, "the url of another file" needs routes/good.json,
  // and "statement the database rejects" needs a database.
  TReportedBy ReportedBy;
  std::string Route;  // the file routes/t.json
  // "line L, pos P: message", or the message of a problem without a place.
  std::vector<std::string> Lines;
};

// Within a case, Lines run in ascending line and then position, as in "unknown escape words"
// (3:40, 4:43, 4:66). Entries that draw no line are part of the expectation too. In "session
// conditions", the conditions with "0x1F" and with role "ten" have no line. In "types word
// unknown…", the put method with return "json" and types "native" has none.
inline const TRouteCase kRouteCases[] = {
    {"document error",
     TReportedBy::Check,
     R"j({"url": "/a"
  "get": {}})j",
     {"Error at line 2, Pos 7:Unexpected token (get) encountered."}},
    {"top level array",
     TReportedBy::Check,
     "[]",
     {" : JSON array cannot be streamed to object of class \"TRouteJson\""}},
    {"unknown execute word",
     TReportedBy::Compiler,
     R"j({"url": "/a",
  "get": {"enabled": true, "sql": "select 1", "execute": "raed"}})j",
     {"line 2, pos 57: get: execute \"raed\" is not \"read\" or \"write\"; "
      "the statement never runs"}},
    {"statement without execute",
     TReportedBy::Compiler,
     R"j({"url": "/a",
  "post": {"enabled": true, "sql": "select 1"}})j",
     {"line 2, pos 35: post: execute \"\" is not \"read\" or \"write\"; "
      "the statement never runs"}},
    {"unknown return word",
     TReportedBy::Compiler,
     R"j({"url": "/a",
  "get": {"enabled": true, "action": {"return": "jsno"}}})j",
     {"line 2, pos 48: get: return \"jsno\" is not \"json\" or \"html\"; "
      "the answer is the condition values"}},
    {"unknown escape words",
     TReportedBy::Compiler,
     R"j({"url": "/a",
  "get": {"enabled": true, "execute": "read", "sql": "select :id",
    "fields": [{"name": "id", "escape": "int"}],
    "action": {"return": "json", "escape": "HTML", "session_set": "FIRST_ROW"}}})j",
     {"line 3, pos 40: get: field \"id\": escape \"int\" is not one of "
      "string, md5, integer, bool, boolean; the parameter stays unbound",
      "line 4, pos 43: get: escape \"HTML\" in action is not \"html\"; "
      "values are inserted as they are",
      "line 4, pos 66: get: session_set \"FIRST_ROW\" is not "
      "\"RESULT_FIRST_ROW\"; nothing is stored"}},
    {"types word unknown, and native outside a JSON answer",
     TReportedBy::Compiler,
     R"j({"url": "/a",
  "get": {"enabled": true, "action": {"return": "json", "types": "typed"}},
  "post": {"enabled": true, "action": {"types": "native"}},
  "put": {"enabled": true, "action": {"return": "json", "types": "native"}}})j",
     {"line 2, pos 65: get: types \"typed\" is not \"native\"; every value "
      "is answered as a string",
      "line 3, pos 48: post: types \"native\" applies to return \"json\" "
      "only"}},
    {"fields and placeholders that do not meet",
     TReportedBy::Compiler,
     R"j({"url": "/a",
  "get": {"enabled": true, "execute": "read", "sql": "select :a, :B, ?",
    "fields": [{"name": "b", "escape": "string"}, {"name": "c", "escape": "string"}]}})j",
     {"line 2, pos 53: get: placeholder :a in sql is bound by no field; it "
      "stays NULL",
      "line 2, pos 53: get: placeholder ? in sql cannot be bound: fields bind "
      "named placeholders",
      "line 3, pos 59: get: field \"c\" has no placeholder :c in sql"}},
    {"field without any statement",
     TReportedBy::Compiler,
     R"j({"url": "/a",
  "get": {"enabled": true, "fields": [{"name": "x", "escape": "string"}]}})j",
     {"line 2, pos 47: get: field \"x\" has no placeholder :x in sql"}},
    {"URL variable the url does not have",
     TReportedBy::Compiler,
     R"j({"url": "/item/:id",
  "get": {"enabled": true, "execute": "read", "sql": "select :_request_idd",
    "fields": [{"name": "_request_idd", "escape": "integer"}]}})j",
     {"line 3, pos 24: get: field \"_request_idd\" reads URL variable "
      "\"idd\", which url \"/item/:id\" does not have"}},
    {"views",
     TReportedBy::Compiler,
     R"j({"url": "/a",
  "get": {"enabled": true, "execute": "read", "sql": "select 1 as name",
    "action": {"return": "html", "view": "missing.html"}},
  "put": {"enabled": true, "execute": "read", "sql": "select 1 as name",
    "action": {"return": "html", "view": "flat.html"}},
  "patch": {"enabled": true, "execute": "read", "sql": "select 1 as name",
    "action": {"return": "html", "view": "open.html"}},
  "delete": {"enabled": true, "execute": "read", "sql": "select 1 as name",
    "action": {"return": "html"}},
  "post": {"enabled": true, "execute": "write", "sql": "select 1 as name",
    "action": {"return": "html", "view": "list.html"}}})j",
     {"line 3, pos 41: get: view \"missing.html\" does not exist in "
      "PublicPath",
      "line 5, pos 41: put: view \"flat.html\" has no [repeat] block; its "
      "page is empty",
      "line 7, pos 41: patch: view \"open.html\" has [repeat] without "
      "[/repeat]",
      "line 9, pos 25: delete: return \"html\" needs a view",
      "line 11, pos 25: post: return \"html\" shows rows of execute \"read\" "
      "only; this page is always empty"}},
    {"session conditions",
     TReportedBy::Compiler,
     R"j({"url": "/a",
  "get": {"enabled": true, "session_conditions": [
    {"field": "level", "s_operator": ">=", "value": "1"},
    {"field": "level", "s_operator": "<", "value": "ten"},
    {"field": "level", "s_operator": ">", "value": "0x1F"},
    {"field": "role", "s_operator": "=", "value": "ten"}]}})j",
     {"line 3, pos 37: get: condition on \"level\": operator \">=\" is not "
      "one of =, !=, >, <; it never passes",
      "line 4, pos 51: get: condition on \"level\": value \"ten\" is not an "
      "integer; it never passes"}},
    {"no url",
     TReportedBy::Compiler,
     R"j({"get": {"enabled": true}})j",
     {"url is not set; no request reaches this route"}},
    {"the url of another file",
     TReportedBy::Check,
     R"j({"url": "/items/:id"})j",
     {"line 1, pos 8: url \"/items/:id\" is also the url of "
      "$DIR/routes/good.json; only one of them is served"}},
    {"a pattern that overlaps another file's",
     TReportedBy::Check,
     R"j({"url": "/items/:name"})j",
     {"line 1, pos 8: url pattern \"/items/:name\" and the pattern "
      "\"/items/:id\" of $DIR/routes/good.json both match paths such as \"/items/1\"; the "
      "file the directory lists later is served, now $LATER; keep patterns from overlapping"}},
    {"statement the database rejects",
     TReportedBy::Check,
     R"j({"url": "/a",
  "get": {"enabled": true, "execute": "read", "sql": "select * from itemz"}})j",
     {"line 2, pos 53: get: sql is rejected by the database: no such "
      "table: itemz"}},
    {"session renewal without a row to store",
     TReportedBy::Compiler,
     R"j({"url": "/a",
  "post": {"enabled": true, "action": {"return": "json", "session_renew": true}}})j",
     {"line 2, pos 74: post: session_renew without session_set "
      "\"RESULT_FIRST_ROW\" never renews the session"}},
};

}  // namespace tesk::testing
