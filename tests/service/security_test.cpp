// Hostile input against the real binary over HTTP: SQL injection through
// every parameter source and escape type on PostgreSQL and MariaDB, paths
// that try to leave the public directory, request smuggling shapes, huge
// header counts, and the reload secret and database password, which must
// never reach the log or an answer.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/site.h"
#include "support/testdb.h"
#include "util/helputils.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::StatusCode;
using testing::TAnswer;
using testing::TSite;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every byte but unreserved ones percent-encoded (for query and form fields).
std::string FormEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A path segment carrying text: only what would end the segment or the
// request line is encoded, so quotes, semicolons and backslashes arrive raw.
std::string PathSegment(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += "%20";
    } else if (c == '/' || c == '?' || c == '#' || c == '%') {
      out += c == '/' ? "%2F" : c == '?' ? "%3F" : c == '#' ? "%23" : "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// SQL injection: every source (query field, form field, session value, URL
// variable) and every escape type, on both servers.

struct TDbServer {
  const char* Name;
  testing::TSiteDatabase (*Database)();
  std::string (*Sql)(const std::string&);
  const char* FalseText;  // how a false boolean reads back
};

// PostgreSQL reads an untyped parameter in the select list as text.
const TDbServer kPostgres = {"PostgreSQL", &testing::PostgresDatabase, &testing::PostgresSql,
                             "false"};
const TDbServer kMariaDb = {"MariaDB", &testing::MariaDbDatabase, &testing::MariaDbSql, "0"};

const char* const kAttacks[] = {
    "' or '1'='1",
    "1; drop table sec_rows; --",
    "1 or 1=1",
    "a' union select name, name, name, name from sec_rows --",
    "\\' or 1=1 -- ",
    "x\"; delete from sec_rows; --",
    "'); update sec_rows set name = 'owned'; --",
    "$$; drop table sec_rows; $$",
    "1' and sleep(2) --",
    "' || (select name from sec_rows) || '",
};

// The value an escape type binds for one of the attacks (none is a number).
std::string Bound(const std::string& escape, const std::string& value, const TDbServer& server) {
  if (escape == "string") return value;
  if (escape == "md5") return Md5Hex(value);
  if (escape == "integer") return "-1";
  return server.FalseText;
}

// A JSON text as Tesk writes it (quote, backslash and slash escaped).
std::string JsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '/') out += '\\';
    out += c;
  }
  return out;
}

class InjectionTest : public ::testing::TestWithParam<const TDbServer*> {};

TEST_P(InjectionTest, HostileValuesStayValues) {
  const TDbServer& server = *GetParam();
  server.Sql(
      "drop table if exists sec_rows; drop table if exists sec_log;"
      " create table sec_rows (id integer primary key, name varchar(200));"
      " create table sec_log (t varchar(400));"
      " insert into sec_rows values (1, 'keep');");
  TSite site;
  site.SetDatabase(server.Database());
  // Stores form field f in the session (as "s") and in sec_log.
  site.AddRoute("store.json", R"J({"url": "/api/store",
  "post": {"enabled": true, "execute": "write", "sql": "insert into sec_log (t) values (:f)",
           "fields": [{"name": "f", "escape": "string"}], "action": {"return": "json"}},
  "get": {"enabled": true, "execute": "read", "sql": "select :q as s",
          "fields": [{"name": "q", "escape": "string"}],
          "action": {"return": "json", "session_set": "RESULT_FIRST_ROW"}}})J");
  const std::vector<std::string> escapes = {"string", "md5", "integer", "bool", "boolean"};
  for (const std::string& escape : escapes) {
    // Echoes each source back, with the table's row count beside it; the
    // POST variant reads form field f instead of query field q, and tries
    // an update keyed on the URL variable and the session value.
    std::string route = R"J({"url": "/api/ESC/:v",
  "get": {"enabled": true, "execute": "read",
          "sql": "select :q as q, :_request_v as v, :_session_s as s, (select count(*) from sec_rows) as n",
          "fields": [{"name": "q", "escape": "ESC"}, {"name": "_request_v", "escape": "ESC"},
                     {"name": "_session_s", "escape": "ESC"}],
          "action": {"return": "json"}},
  "post": {"enabled": true, "execute": "write",
           "sql": "update sec_rows set name = cast(:f as char(200)) where cast(id as char(200)) = cast(:_request_v as char(200)) or name = cast(:_session_s as char(200))",
           "fields": [{"name": "f", "escape": "ESC"}, {"name": "_request_v", "escape": "ESC"},
                      {"name": "_session_s", "escape": "ESC"}],
           "action": {"return": "json"}}})J";
    for (size_t at; (at = route.find("ESC")) != std::string::npos;) route.replace(at, 3, escape);
    site.AddRoute(escape + ".json", route);
  }
  site.Start();

  for (const std::string attack : kAttacks) {
    SCOPED_TRACE(attack);
    // The session value comes from the database's own answer, so it is
    // exactly the attack text.
    TAnswer stored = site.Get("/api/store?q=" + FormEncoded(attack));
    const std::string cookie = TSite::SessionOf(stored);
    ASSERT_EQ(cookie.size(), 32u) << stored.StatusLine() << site.Process().Log();
    ASSERT_EQ(stored.Body,
              "{\"Result\":[{\"s\":\"" + JsonEscaped(attack) + "\"}], \"Affected\": 0}\n");
    EXPECT_EQ(site.Post("/api/store", "f=" + FormEncoded(attack)).Body,
              "{\"Result\":[], \"Affected\": 1}\n");
    // URL variables are taken as sent, undecoded.
    const std::string segment = PathSegment(attack);
    for (const std::string& escape : escapes) {
      SCOPED_TRACE(escape);
      TAnswer read =
          site.Get("/api/" + escape + "/" + segment + "?q=" + FormEncoded(attack), cookie);
      EXPECT_EQ(StatusCode(read), 200);
      EXPECT_EQ(read.Body, "{\"Result\":[{\"q\":\"" + JsonEscaped(Bound(escape, attack, server)) +
                               "\",\"v\":\"" + JsonEscaped(Bound(escape, segment, server)) +
                               "\",\"s\":\"" + JsonEscaped(Bound(escape, attack, server)) +
                               "\",\"n\":\"1\"}], \"Affected\": 0}\n");
      TAnswer write =
          site.Post("/api/" + escape + "/" + segment, "f=" + FormEncoded(attack), cookie);
      EXPECT_EQ(write.Body, "{\"Result\":[], \"Affected\": 0}\n") << site.Process().Log();
    }
  }
  // Only the statements' own effects: the row untouched, every attack
  // stored exactly once as text.
  EXPECT_EQ(server.Sql("select count(*) from sec_rows where id = 1 and name = 'keep';"), "1");
  EXPECT_EQ(server.Sql("select count(*) from sec_rows;"), "1");
  EXPECT_EQ(server.Sql("select count(*) from sec_log;"), std::to_string(std::size(kAttacks)));
  const std::string log = site.Process().Log();
  EXPECT_FALSE(Contains(log, "\tError\t")) << log;
}

INSTANTIATE_TEST_SUITE_P(Servers, InjectionTest, ::testing::Values(&kPostgres, &kMariaDb),
                         [](const auto& Info) { return std::string(Info.param->Name); });

// ---------------------------------------------------------------------------
// Paths that try to leave the public directory.

TEST(PathTraversalTest, NothingOutsideThePublicDirectory) {
  TSite site;
  site.Process().Dir().Write("outside.txt", "TOP-SECRET outside");
  site.Process().Dir().Write("public.txt", "TOP-SECRET sibling");
  site.AddPublicFile("index.html", "<p>index</p>");
  site.AddPublicFile("sub/in.txt", "inside");
  site.AddPublicFile("404.html", "<p>not found</p>");
  site.Start();
  const std::string manyDots = [] {
    std::string path;
    for (int i = 0; i < 3000; ++i) path += "../";
    return "/" + path + "etc/passwd";
  }();
  const std::string longName = "/" + std::string(70000, 'a');
  const std::vector<std::string> targets = {
      "/../outside.txt",
      "/../../../../../../etc/passwd",
      "/sub/../../outside.txt",
      "/..%2foutside.txt",
      "/%2e%2e/outside.txt",
      "/%2E%2E%2Foutside.txt",
      "/.%2e/outside.txt",
      "/%2e./outside.txt",
      "/sub/%2e%2e/%2e%2e/outside.txt",
      "/%252e%252e/outside.txt",
      "/%c0%ae%c0%ae/outside.txt",
      "/..\\outside.txt",
      "/sub\\..\\..\\outside.txt",
      "/..%5coutside.txt",
      "/%5c..%5coutside.txt",
      "//../outside.txt",
      "//etc/passwd",
      "/sub//..//..//outside.txt",
      "/....//outside.txt",
      "/.../outside.txt",
      "/../public.txt",
      "/..%2fpublic.txt",
      "/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd",
      "/sub/in.txt%00/../../outside.txt",
      "/..%00/outside.txt",
      "/%00../outside.txt",
      "/sub/..%00/..%00/outside.txt",
      "/index.html%00.txt",
      "/../outside.txt?x=1",
      "/sub/../..",
      "/..",
      "/%2e%2e",
      manyDots,
      "/sub/" + manyDots.substr(1),
      longName,
      std::string(1, '/') + std::string(5000, '/') + "etc/passwd",
  };
  auto check = [&](const std::string& what, const TAnswer& answer) {
    SCOPED_TRACE(what.substr(0, 120));
    EXPECT_FALSE(Contains(answer.Body, "TOP-SECRET"));
    EXPECT_FALSE(Contains(answer.Body, "root:"));
    // A status that serves a file serves one of the public ones.
    if (StatusCode(answer) == 200) {
      EXPECT_TRUE(answer.Body == "<p>index</p>" || answer.Body == "inside") << answer.Body;
    } else {
      EXPECT_TRUE(StatusCode(answer) == 404 || StatusCode(answer) == 400 ||
                  StatusCode(answer) == 414 || StatusCode(answer) == 431 || !answer.Sent)
          << answer.StatusLine();
    }
  };
  for (const std::string& target : targets) {
    check(target, site.Get(target));
    // The absolute form of the same target.
    check("absolute " + target, site.Get("http://localhost" + target));
  }
  // Raw NUL bytes in the request line.
  for (const std::string& target :
       {std::string("/../outside.txt\0", 16), std::string("/sub/in.txt\0/../../outside.txt", 30),
        std::string("/\0../outside.txt", 16)}) {
    check("raw NUL", site.Raw("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }
  EXPECT_EQ(site.Get("/sub/in.txt").Body, "inside");
  EXPECT_TRUE(site.Process().Running());
}

// ---------------------------------------------------------------------------
// Request smuggling shapes and header floods. The second request hidden in
// each one must never be served: one answer per connection, and the log
// never shows the hidden target.

TEST(RequestFramingTest, SmugglingShapesAreNeverSplitIntoTwoRequests) {
  TSite site;
  site.AddPublicFile("page.txt", "page");
  site.AddRoute("echo.json", R"({"url": "/api/echo",
  "post": {"enabled": true, "execute": "read", "sql": "select 1", "action": {"return": "json"}}})");
  site.Start();
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct TCase {
    const char* Name;
    std::string Request;
    bool MustReject;  // answered 400
  };
  const std::string chunkedBody = "0\r\n\r\n" + hidden;
  const std::vector<TCase> cases = {
      {"Content-Length and Transfer-Encoding",
       "POST /page.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           chunkedBody,
       false},
      {"Transfer-Encoding and Content-Length",
       "POST /page.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
       "chunked\r\nContent-Length: "
       "200\r\n\r\n" +
           chunkedBody,
       false},
      {"two different Content-Length",
       "POST /page.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: "
       "48\r\n\r\n" +
           chunkedBody,
       true},
      {"Content-Length list",
       "POST /page.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5, 48\r\n\r\n" + chunkedBody,
       true},
      {"obs-fold",
       "POST /page.txt HTTP/1.1\r\nHost: localhost\r\nX-Long: a\r\n b\r\nContent-Length: "
       "5\r\n\r\n" +
           chunkedBody,
       false},
      {"folded Content-Length",
       "POST /page.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length:\r\n 5\r\n\r\n" + chunkedBody,
       false},
      {"Transfer-Encoding with a blank",
       "POST /page.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding : chunked\r\n\r\n" +
           chunkedBody,
       false},
      {"negative Content-Length",
       "POST /page.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n" + hidden, true},
      {"bare LF lines", "GET /page.txt HTTP/1.1\nHost: localhost\n\n" + hidden, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string wire = testing::RawExchange(site.Port(), c.Request);
    size_t answers = 0;
    for (size_t at = wire.find("HTTP/1."); at != std::string::npos;
         at = wire.find("HTTP/1.", at + 1)) {
      ++answers;
    }
    EXPECT_LE(answers, 1u) << wire;
    TAnswer answer = testing::SplitAnswer(wire, !wire.empty());
    if (c.MustReject) {
      EXPECT_EQ(StatusCode(answer), 400) << answer.StatusLine();
    }
  }
  EXPECT_EQ(site.Get("/page.txt").Body, "page");
  EXPECT_FALSE(Contains(site.Process().Log(), "/smuggled")) << site.Process().Log();
  EXPECT_TRUE(site.Process().Running());
}

TEST(RequestFramingTest, HugeHeaderCountsAreRefusedOrServed) {
  TSite site;
  site.AddPublicFile("page.txt", "page");
  site.Start();
  for (int count : {1000, 10000, 100000}) {
    SCOPED_TRACE(count);
    std::string request = "GET /page.txt HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < count; ++i) request += "X-H" + std::to_string(i) + ": v\r\n";
    const auto started = std::chrono::steady_clock::now();
    TAnswer answer = site.Raw(request + "\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const int code = StatusCode(answer);
    EXPECT_TRUE((code == 200 && answer.Body == "page") || code == 400 || code == 431 ||
                !answer.Sent)
        << answer.StatusLine();
  }
  // One very long header line, and the same header many times.
  EXPECT_NE(StatusCode(site.Raw("GET /page.txt HTTP/1.1\r\nHost: localhost\r\nX-Big: " +
                                std::string(1 << 20, 'b') + "\r\n\r\n")),
            500);
  std::string cookies = "GET /page.txt HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 5000; ++i) cookies += "Cookie: sid=" + std::string(32, 'a') + "\r\n";
  EXPECT_NE(StatusCode(site.Raw(cookies + "\r\n")), 500);
  EXPECT_EQ(site.Get("/page.txt").Body, "page");
  EXPECT_TRUE(site.Process().Running());
}

// ---------------------------------------------------------------------------
// The reload secret and the database password stay out of the log and every
// answer, error texts included.

TEST(SecretsTest, NeverInTheLogOrAnAnswer) {
  TSite site;
  const std::string password = testing::TestDbPassword();
  site.SetDatabase(testing::PostgresDatabase());
  site.AddRoute("db.json", R"({"url": "/api/db", "get": {"enabled": true, "execute": "read",
  "sql": "select 1 as one", "action": {"return": "json"}}})");
  site.AddRoute("bad.json", R"({"url": "/api/bad", "get": {"enabled": true, "execute": "read",
  "sql": "select no_such_column from no_such_table", "action": {"return": "json"}}})");
  site.Start();
  std::string answers;
  auto keep = [&](const TAnswer& answer) {
    for (const std::string& line : answer.HeadLines) answers += line + "\n";
    answers += answer.Body;
  };
  keep(site.Get("/api/db"));
  keep(site.Get("/api/bad"));
  keep(site.Reload());
  keep(site.Get("/tesk_reload?secret=" + site.Secret() + "x"));
  keep(site.Get("/tesk_reload?secret=" + site.Secret().substr(1)));
  keep(site.Get("/tesk_reload?x=1&secret=" + site.Secret()));
  keep(site.Post("/tesk_reload?secret=" + site.Secret(), "secret=" + site.Secret()));
  keep(site.Get("/nothing?secret=" + site.Secret()));
  EXPECT_TRUE(site.Process().WaitForLog("/nothing"));
  const std::string log = site.Process().Log();
  EXPECT_FALSE(Contains(answers + log, site.Secret())) << answers << log;
  EXPECT_FALSE(Contains(answers + log, password));
  EXPECT_TRUE(Contains(log, "/tesk_reload")) << log;
}

// A wrong database password: the error text is logged, the password never.
TEST(SecretsTest, WrongDatabasePasswordIsNotShown) {
  for (const testing::TSiteDatabase& database :
       {testing::PostgresDatabase(), testing::MariaDbDatabase()}) {
    SCOPED_TRACE(database.Driver);
    TSite site;
    site.SetDatabase(database);
    site.AddRoute("db.json", R"({"url": "/api/db", "get": {"enabled": true, "execute": "read",
  "sql": "select 1 as one", "action": {"return": "json"}}})");
    const std::string wrong = "Wr0ng-" + testing::TestDbPassword();
    std::string config = site.ConfigText();
    config.replace(config.find(testing::TestDbPassword()), testing::TestDbPassword().size(), wrong);
    site.Process().SetSystemConfig(config);
    site.Process().SetProgramConfig(config);
    site.Process().Start({"-r"});
    ASSERT_TRUE(testing::TTeskProcess::WaitForPort(site.Port()));
    TAnswer answer = site.Get("/api/db");
    EXPECT_EQ(StatusCode(answer), 500);
    ASSERT_TRUE(site.Process().WaitForLog("DB connection error: "));
    const std::string everything = answer.Body + site.Process().Log() + site.Process().Stdout();
    EXPECT_FALSE(Contains(everything, wrong)) << everything;
    EXPECT_FALSE(Contains(everything, testing::TestDbPassword()));
  }
}

// A broken configuration file that holds the secrets: whatever its error
// message quotes, it is neither of them.
TEST(SecretsTest, BrokenConfigurationErrorsDoNotQuoteSecrets) {
  // Names without blanks or dashes: an unquoted one is a single token.
  const std::string secret = "ReloadSecret4711";
  const std::string password = "DbPassword0815";
  const std::vector<std::string> configs = {
      R"({"Port": 1, "Secret": ")" + secret + R"(", "DB": {"password": ")" + password + R"("},})",
      R"({"Port": 1, "Secret": )" + secret + R"(, "DB": {"password": )" + password + R"(}})",
      R"({"Port": 1, "DB": {"password": )" + password + R"(}, "Secret": )" + secret + "}",
      R"({"Port": 1, "Secret": ")" + secret + R"(" "DB": {"password": ")" + password + R"(" }})",
      R"({"Port": 1, "Secret": ")" + secret + R"(, "DB": {"password": ")" + password + "}}",
      R"({"Port": 1, "DB": {"password": ")" + password + R"(, "Secret": ")" + secret + "}}",
      R"({"Port": 1, "Secret": [")" + secret + R"("], "DB": {"password": {"x": ")" + password +
          R"("}}})",
      R"({"Port": 1, "Secret": ")" + secret + "\x01\xff" + R"(", "DB": {"password": ")" + password +
          "\x01\xff" + R"("}})",
      R"({"Port": ")" + secret + R"(", "DB": {"password": [")" + password + R"("]}})",
  };
  for (const std::string& config : configs) {
    SCOPED_TRACE(config);
    for (const char* mode : {"--check", "-r"}) {
      SCOPED_TRACE(mode);
      testing::TTeskProcess tesk;
      tesk.SetSystemConfig(config);
      tesk.SetProgramConfig(config);
      tesk.Start({mode});
      if (std::string(mode) == "--check") {
        // The check fails, and says why.
        std::optional<int> status = tesk.WaitExit(10s);
        EXPECT_TRUE(status.has_value() && *status != 0) << tesk.Stdout();
        EXPECT_FALSE(tesk.Stdout().empty());
      } else {
        // The service logs why it cannot start, or starts with what it read:
        // it loads its routes (run as root it may listen on port 1). The
        // sweeper's error of the unset session directory is no sign: started
        // in the hour after midnight (UTC), it waits for the next hour.
        EXPECT_TRUE(tesk.WaitForAnyLog({"Error\t", "Info\tLoad\tRoutes loaded"})) << tesk.Log();
        tesk.Kill();
      }
      const std::string shown = tesk.Stdout() + tesk.Log();
      EXPECT_FALSE(Contains(shown, secret)) << shown;
      EXPECT_FALSE(Contains(shown, password)) << shown;
      EXPECT_FALSE(Contains(shown, secret.substr(0, 10))) << shown;
      EXPECT_FALSE(Contains(shown, password.substr(0, 10))) << shown;
    }
  }
}

}  // namespace
}  // namespace tesk
