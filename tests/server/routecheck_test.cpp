// The installation check: tables of broken route files and configurations,
// each with the exact report line it gives, and the demo passing clean.
#include "server/routecheck.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/routecases.h"
#include "support/sqlitefile.h"
#include "support/tempdir.h"
#include "util/helputils.h"

namespace tesk {
namespace {

using testing::ExecSqlite;
using testing::kRouteCases;
using testing::TRouteCase;
using testing::TTempDir;

// Both values sit in the configuration files so that every report can be searched for them;
// messages that would show them print "***" instead.
constexpr const char* kSecret = "reload-secret-123";
constexpr const char* kPassword = "db-password-456";

// Raw JSON values of configuration members; an empty value leaves the
// member out. "$DIR" stands for the installation's directory.
using TMembers = std::vector<std::pair<std::string, std::string>>;

// Each search resumes after the text just inserted, so a replacement that itself holds from is not
// replaced again: ReplaceAll("aXb", "X", "XX") gives "aXXb" and stops.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Substitute(const std::string& text, const std::string& dir) {
  return ReplaceAll(text, "$DIR", dir);
}

// A working installation in a temporary directory: both configuration files,
// a public directory with a view and the 404 page, a SQLite database and one
// good route file. Tests break one thing at a time.
class RouteCheckTest : public ::testing::Test {
 protected:
  // open.html has a [repeat] with no closing [/repeat] and flat.html has no block at all, ready
  // for route cases that point at them; list.html is the well-formed view good.json uses.
  RouteCheckTest() {
    dir_.Write("public/404.html", "gone");
    dir_.Write("public/list.html", "<ul>\n[repeat]<li>[name]</li>\n[/repeat]</ul>\n");
    dir_.Write("public/flat.html", "<p>no block</p>\n");
    dir_.Write("public/open.html", "<ul>[repeat]<li>[name]</li>\n");
    // The items table lets good.json's select be prepared when the check connects to the database.
    ExecSqlite(dir_ / "app.db", "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
    // good.json uses fields with escapes, session conditions and an html action with a view, so a
    // clean report means each of these passed.
    dir_.Write("routes/good.json", R"j({"url": "/items/:id",
  "get": {"enabled": true, "execute": "read",
    "sql": "select id, name from items where id = :_request_id and name <> :skip",
    "fields": [{"name": "_request_id", "escape": "integer"}, {"name": "skip", "escape": "string"}],
    "session_conditions": [{"field": "level", "s_operator": ">", "value": "2"},
                           {"field": "role", "s_operator": "=", "value": "admin"}],
    "action": {"return": "html", "view": "list.html", "escape": "html",
               "session_set": "RESULT_FIRST_ROW", "not_found_on_empty": true}}})j");
  }

  // One member per line, from line 2 on, in this order.
  TMembers SystemMembers() const {
    return {
        {"Port", "8080"},
        {"PublicPath", "\"$DIR/public\""},
        {"RoutePath", "\"$DIR/routes\""},
        {"SessionPath", "\"$DIR/sessions\""},
        {"SessionName", "\"sid\""},
        {"SessionLifeTime", "3600"},
        {"Secret", std::string("\"") + kSecret + "\""},
        {"File404", "\"404.html\""},
        {"DB", std::string(R"j({"driver": "sqlite", "database": "$DIR/app.db", "password": ")j") +
                   kPassword + "\"}"}};
  }
  // The sweeper's file repeats SessionPath and SessionLifeTime, which the check compares with the
  // system file's values.
  TMembers ProgramMembers() const {
    return {{"SessionPath", "\"$DIR/sessions\""}, {"SessionLifeTime", "3600"}};
  }

  // Writes a configuration file from base with changes applied.
  std::string WriteConfig(const std::string& fileName, TMembers base, const TMembers& changes) {
    for (const auto& [name, value] : changes) {
      bool found = false;
      for (auto& member : base) {
        if (member.first == name) {
          member.second = value;
          found = true;
        }
      }
      if (!found) base.emplace_back(name, value);
    }
    std::string text = "{\n";
    for (const auto& [name, value] : base) {
      if (!value.empty()) text += "\"" + name + "\": " + value + ",\n";
    }
    // $DIR is replaced after the lines are built; it only appears inside values, so the column
    // where each value starts is the same either way.
    return dir_.Write(fileName, Substitute(text + "}\n", dir_.Path()));
  }

  TCheckReport Check(const TMembers& system = {}, const TMembers& program = {},
                     bool connectDatabase = true) {
    // Every call rewrites both files: etc.json as the system file and bin/tesk_config.json as the
    // sweeper's file.
    return CheckInstallation({WriteConfig("etc.json", SystemMembers(), system),
                              WriteConfig("bin/tesk_config.json", ProgramMembers(), program),
                              connectDatabase});
  }

  // The report's problem lines, with the directory written as "$DIR".
  std::vector<std::string> ProblemLines(const TCheckReport& report) const {
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(report.Text())) {
      // The per-file "ok" lines and the closing count line are dropped, leaving only problems, and
      // the temporary directory is written back as $DIR so expected lines do not depend on where
      // it was made.
      if (line.ends_with(": ok") || line.find(" files checked, ") != std::string::npos) continue;
      lines.push_back(ReplaceAll(line, dir_.Path(), "$DIR"));
    }
    return lines;
  }

  // Of t.json and good.json, the one the directory lists later, as "$DIR/routes/...".
  std::string LaterRouteFile() const {
    // Which of the two files counts as the later one depends on the order GetFiles lists them in,
    // so it is read from the listing rather than fixed.
    std::vector<std::string> paths;
    GetFiles(dir_.Path() + "/routes/", paths, "*.json");
    std::string later;
    for (const std::string& path : paths) {
      if (path.ends_with("/t.json") || path.ends_with("/good.json")) later = path;
    }
    return ReplaceAll(later, dir_.Path(), "$DIR");
  }

  TTempDir dir_;
};

TEST_F(RouteCheckTest, WorkingInstallationIsClean) {
  // The report lists the system file, then the program file, then each route file, and ends with a
  // count of them.
  TCheckReport report = Check();
  EXPECT_TRUE(report.Clean());
  EXPECT_EQ(report.Text(), Substitute("$DIR/etc.json: ok\n"
                                      "$DIR/bin/tesk_config.json: ok\n"
                                      "$DIR/routes/good.json: ok\n"
                                      "3 files checked, no problems\n",
                                      dir_.Path()));
}

// ---------------------------------------------------------------------------
// Route files: each case is the file routes/t.json and the lines it gives
// (support/routecases.h).

TEST_F(RouteCheckTest, BrokenRouteFiles) {
  for (const TRouteCase& c : kRouteCases) {
    SCOPED_TRACE(c.Name);
    // t.json is written next to good.json, so a case can involve both and name the later one as
    // $LATER; each expected line gets t.json's path as a prefix.
    dir_.Write("routes/t.json", c.Route);
    TCheckReport report = Check();
    EXPECT_FALSE(report.Clean());
    std::vector<std::string> expected = c.Lines;
    for (std::string& line : expected) {
      line = "$DIR/routes/t.json: " + ReplaceAll(line, "$LATER", LaterRouteFile());
    }
    EXPECT_EQ(ProblemLines(report), expected);
  }
}

// Without the database, statements are not prepared.
TEST_F(RouteCheckTest, StatementsNeedTheDatabase) {
  // The table itemz does not exist, yet the report is clean because no connection is made.
  dir_.Write("routes/t.json", R"j({"url": "/a",
  "get": {"enabled": true, "execute": "read", "sql": "select * from itemz"}})j");
  EXPECT_TRUE(Check({}, {}, false).Clean());
}

// ---------------------------------------------------------------------------
// Configuration files: the system file's members are on lines 2 to 10, in
// the order of SystemMembers().

struct TConfigCase {
  // System and Program are changes to the default members, and Lines are the expected problem
  // lines in order.
  const char* Name;
  TMembers System;
  TMembers Program;
  std::vector<std::string> Lines;
};

// In these lines pos is the column where the member's value begins, counted from zero: "Port": and
// a space take 8 characters, so Port's 0 is at pos 8, and DB's driver value is at 6 + 1 + 10 = 17.
const TConfigCase kConfigCases[] = {
    {"port, directories and the 404 page",
     {{"Port", "0"}, {"PublicPath", "\"$DIR/nowhere\""}, {"RoutePath", "\"$DIR/public/404.html\""}},
     {},
     {"$DIR/etc.json: line 2, pos 8: Port is 0: set the TCP port to listen on",
      "$DIR/etc.json: line 3, pos 14: PublicPath \"$DIR/nowhere\" is not a directory",
      "$DIR/etc.json: line 4, pos 13: RoutePath \"$DIR/public/404.html\" is not a directory",
      "$DIR/etc.json: line 9, pos 11: File404 \"404.html\" is not a file in PublicPath"}},
    {"no route directory", {{"RoutePath", ""}}, {}, {"$DIR/etc.json: RoutePath is not set"}},
    {"session settings",
     {{"SessionPath", ""}, {"SessionName", ""}, {"SessionLifeTime", "0"}},
     {{"SessionPath", ""}, {"SessionLifeTime", "0"}},
     {"$DIR/etc.json: SessionPath is not set: session files would go to the root directory",
      "$DIR/etc.json: SessionName is not set: the session cookie has no name",
      "$DIR/etc.json: line 5, pos 19: SessionLifeTime is not positive: every session expires at "
      "once"}},
    {"sweeper configuration differs",
     {},
     {{"SessionPath", "\"$DIR/other/\""}, {"SessionLifeTime", "60"}},
     {"$DIR/bin/tesk_config.json: line 2, pos 15: SessionPath \"$DIR/other/\" differs from "
      "\"$DIR/sessions\" in $DIR/etc.json: the sweeper deletes sessions in another directory",
      "$DIR/bin/tesk_config.json: line 3, pos 19: SessionLifeTime 60 differs from 3600 in "
      "$DIR/etc.json"}},
    {"unknown driver",
     {{"DB", R"j({"driver": "sqlite3"})j"}},
     {},
     {"$DIR/etc.json: line 10, pos 17: DB driver \"sqlite3\" is not known; known: mysql, "
      "mysql5.6, mysql5.5, mysql5.1, mysql5.0, postgre, mssql, sqlite"}},
    {"no driver while routes run statements",
     {{"DB", "{}"}},
     {},
     {"$DIR/etc.json: line 10, pos 6: DB driver is not set, but routes run statements"}},
    {"database that cannot be reached",
     {{"DB", R"j({"driver": "sqlite", "database": "$DIR/missing.db"})j"}},
     {},
     {"$DIR/etc.json: line 10, pos 6: DB: cannot connect: unable to open database file: "
      "$DIR/missing.db"}},
    {"the password in a client message is hidden",
     {{"DB", R"j({"driver": "sqlite", "database": "$DIR/db-password-456.db",
                  "password": "db-password-456"})j"}},
     {},
     {"$DIR/etc.json: line 10, pos 6: DB: cannot connect: unable to open database file: "
      "$DIR/***.db"}},
    {"document error hides a secret token",
     {{"Junk", "1 \"reload-secret-123\""}},
     {},
     {"$DIR/etc.json: Error at line 11, Pos 29:Unexpected token (***) encountered."}},
    {"document error hides a password token",
     {},
     {{"DB", R"j({"password" "db-password-456"})j"}},
     {"$DIR/bin/tesk_config.json: Error at line 4, Pos 35:Expected colon (:), got token "
      "\"***\"."}},
    {"document error",
     {{"Port", "8080]"}},
     {},
     {"$DIR/etc.json: Error at line 2, Pos 13:Unexpected token (]) encountered."}},
    {"browser safety settings",
     {{"CrossSiteWrites", "\"refused\""},
      {"AllowedOrigins", "[\"https://ok.example\", \"partner.example\"]"},
      {"SessionCookieAttributes", "\"HttpOnly; SameSite=None\""}},
     {},
     {"$DIR/etc.json: line 11, pos 19: CrossSiteWrites \"refused\" is not \"allow\" or "
      "\"refuse\"; cross-site writes are refused",
      "$DIR/etc.json: line 12, pos 18: AllowedOrigins entry \"partner.example\" is not an origin "
      "such as \"https://shop.example\"; it never matches",
      "$DIR/etc.json: line 13, pos 27: SessionCookieAttributes has SameSite=None without Secure; "
      "browsers drop the session cookie"}},
    {"production settings",
     {{"HealthPath", "\"healthz\""},
      {"ReadyPath", "\"/tesk_reload\""},
      {"MetricsPath", "\"/items/:id\""},
      {"AccessLog", "\"$DIR/public\""},
      {"LogFile", "\"$DIR\""},
      {"TrustedProxies", "\"10.0.0.1, proxy.local\""}},
     {},
     {"$DIR/etc.json: line 11, pos 14: HealthPath \"healthz\" does not begin with \"/\"",
      "$DIR/etc.json: line 12, pos 13: ReadyPath \"/tesk_reload\" is also the reload URL",
      "$DIR/etc.json: line 13, pos 15: MetricsPath \"/items/:id\" hides the route of "
      "$DIR/routes/good.json",
      "$DIR/etc.json: line 14, pos 13: AccessLog \"$DIR/public\" is a directory",
      "$DIR/etc.json: line 15, pos 11: LogFile \"$DIR\" is a directory",
      "$DIR/etc.json: line 16, pos 18: TrustedProxies: \"proxy.local\" is not an IPv4 address"}},
};

TEST_F(RouteCheckTest, BrokenConfigurations) {
  // Besides the exact lines, every case checks that neither the secret nor the password appears
  // anywhere in the text, parser errors and database messages included.
  for (const TConfigCase& c : kConfigCases) {
    SCOPED_TRACE(c.Name);
    TCheckReport report = Check(c.System, c.Program);
    EXPECT_FALSE(report.Clean());
    EXPECT_EQ(ProblemLines(report), c.Lines);
    EXPECT_EQ(report.Text().find(kSecret), std::string::npos);
    EXPECT_EQ(report.Text().find(kPassword), std::string::npos);
  }
}

// A configuration file of the user's choice serves the sweeper too: it is
// checked once.
TEST_F(RouteCheckTest, OneFileForBothIsCheckedOnce) {
  // The same path given for both roles is reported and counted once, so two files are checked
  // rather than three.
  const std::string config = WriteConfig("tesk.json", SystemMembers(), {});
  TCheckReport report = CheckInstallation({config, config, true});
  EXPECT_EQ(report.Text(), Substitute("$DIR/tesk.json: ok\n"
                                      "$DIR/routes/good.json: ok\n"
                                      "2 files checked, no problems\n",
                                      dir_.Path()));
}

TEST_F(RouteCheckTest, MissingConfigurationFiles) {
  // A missing file is one problem and still counts as a checked file, and each message says what
  // is lost without it.
  TCheckReport report = CheckInstallation({dir_ / "none.json", dir_ / "bin/none.json", true});
  EXPECT_EQ(report.Text(),
            Substitute("$DIR/none.json: file not found; Tesk cannot serve without it\n"
                       "$DIR/bin/none.json: file not found; the session sweeper does not run\n"
                       "2 files checked, 2 problems\n",
                       dir_.Path()));
}

// The demo, configured as scripts/run.sh does it, passes.
TEST(RouteCheckDemo, DemoIsClean) {
  TTempDir dir;
  // The demo's schema goes into a fresh database, and one configuration serves both files; the
  // report must list the two configuration files plus 9 further entries.
  ExecSqlite(dir / "demo.db", testing::ReadFileBytes(TESK_SOURCE_DIR "/demo/schema.sql"));
  const std::string config = ReplaceAll(Substitute(R"j({"Port": 8080,
    "PublicPath": "$SRC/demo/public", "RoutePath": "$SRC/demo/routes",
    "SessionPath": "$DIR/sessions", "SessionName": "tesk_sid", "SessionLifeTime": 3600,
    "Secret": "a-reload-secret", "File404": "404.html",
    "DB": {"driver": "sqlite", "database": "$DIR/demo.db"}})j",
                                                   dir.Path()),
                                        "$SRC", TESK_SOURCE_DIR);
  TCheckReport report =
      CheckInstallation({dir.Write("etc.json", config), dir.Write("bin/tesk_config.json", config)});
  EXPECT_TRUE(report.Clean()) << report.Text();
  EXPECT_EQ(report.Files.size(), 2 + 9u);
}

}  // namespace
}  // namespace tesk
