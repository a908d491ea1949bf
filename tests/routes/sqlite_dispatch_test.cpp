// DispatchRoute against a real SQLite database file: the JSON and HTML
// answers, writes that are committed, reads that are rolled back, the
// connection error of a missing file, and values from every parameter source
// that never change a statement.
//
// Writes the log: run inside tests/support/isolated.sh.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "http/session.h"
#include "http/sessionfile.h"
#include "routes/dispatch.h"
#include "support/answer.h"
#include "support/logwatch.h"
#include "support/sqlitefile.h"
#include "support/strictjson.h"
#include "support/stringsink.h"
#include "support/tempdir.h"

namespace tesk {
namespace {

using testing::ExecSqlite;
using testing::QuerySqlite;
using testing::SplitAnswer;
using testing::TAnswer;
using testing::TCutSink;
using testing::TLogWatch;
using testing::TStringSink;

// A fixed 32-character identifier. Every call in these tests uses the session file SessionFilePath
// derives from it, unless a renewal moves the session elsewhere.
constexpr const char* kSessionId = "0123456789abcdef0123456789abcdef";
// The body for no rows and nothing affected. Failed writes, lookups that find nothing, and a
// missing database all answer with this body in the tests below.
constexpr const char* kEmptyJson = "{\"Result\":[], \"Affected\": 0}\n";

// A request as the facility would hand it over.
struct TCall {
  // The verb selects the route member that runs: get, post and so on.
  std::string Verb = "GET";
  std::string Query;  // query string without "?"
  std::string Form;   // urlencoded POST body
  // When this is empty, Dispatch passes nullptr instead of an empty set.
  TRequestVars Vars;  // URL variables (none: found by its exact key)
};

// Each test gets its own database file. Its items table has two rows: 'a', with a blob and a note
// containing a quote and a slash, and 'b', with score 1e20 and NULL data and note. Tests that
// expect "a;b" from Items rely on these two rows.
class SqliteDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbPath_ = dir_ / "app.db";
    ExecSqlite(dbPath_,
               "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT UNIQUE, score REAL,"
               "  data BLOB, note TEXT);"
               "INSERT INTO items (name, score, data, note) VALUES"
               "  ('a', 1.5, x'4142', 'x\"/y'), ('b', 1e20, NULL, NULL);");
    // Both paths sit under the temporary directory. PublicPath keeps its trailing "/" because
    // tests build file names from it by appending, as in config_.PublicPath + "404.html".
    config_.SessionPath = dir_ / "sessions";
    config_.PublicPath = dir_ / "public/";
    config_.DB.driver = "sqlite";
    config_.DB.database = dbPath_;
  }

  // Fills the route from its JSON text.
  void SetRoute(const std::string& json) {
    // Reset before binding, so members the new text leaves out return to their defaults instead of
    // staying from an earlier SetRoute. Some tests set a second route within one test.
    route_ = TRouteJson();
    BindJson(json, route_);
  }

  // Writes every pair into the "Main" section of the kSessionId session file. Routes read session
  // values and store the first row in this same file.
  void WriteSession(const std::vector<std::pair<std::string, std::string>>& values) {
    TSessionFile session(SessionPath());
    for (const auto& [key, value] : values) session.WriteString("Main", key, value);
  }
  std::string SessionPath() const { return SessionFilePath(config_.SessionPath, kSessionId); }

  // The path is always /route; which route runs depends on the plan passed in, and its URL
  // variables come from call.Vars.
  TAnswer Dispatch(const TCall& call) {
    THTTPRequest request;
    request.Method = call.Verb;
    request.URL = "/route" + (call.Query.empty() ? "" : "?" + call.Query);
    // The form content type is added only when there is a body, so a GET with a query string
    // carries no form.
    if (!call.Form.empty()) {
      request.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
      request.Body = call.Form;
    }
    // Parsing must come after URL, headers and body are set, because the query and form fields are
    // read from them.
    request.ParseFields();
    // The sink stops taking bytes after cutAfter_. Publishing it in sink_ lets TReleaseWatch read
    // what had been sent at the moment the connection went back; it is cleared before the sink
    // goes out of scope.
    TCutSink sink(cutAfter_);
    sink_ = &sink;
    THTTPResponse response(&sink);
    // A direct source is built for each call, so without source_ each request opens its own
    // connection.
    TDirectConnectionSource direct(config_.DB);
    TConnectionSource& databases = source_ ? *source_ : direct;
    const TDispatchContext context{config_, config_.PublicPath, databases};
    TFileSessionStore store(config_);
    TRequestSession session{
        kSessionId, TSessionFile(SessionFilePath(config_.SessionPath, kSessionId)), true, &store};
    // The route is compiled anew on each call, so SetRoute and config_ changes made between calls
    // take effect.
    DispatchRoute(context, request, response, session, CompileRoute(route_).Plan,
                  call.Vars.Count() ? &call.Vars : nullptr);
    sink_ = nullptr;
    // SplitAnswer splits the raw bytes into the status, headers and body that the tests check.
    return SplitAnswer(sink.Text(), response.Sent());
  }
  TAnswer Get(const std::string& query = "") { return Dispatch({"GET", query, "", {}}); }

  // The names in id order; the tests compare them with strings like "a;b".
  std::string Items() const { return QuerySqlite(dbPath_, "SELECT name FROM items ORDER BY id"); }

  testing::TTempDir dir_;
  std::string dbPath_;
  TConfigJson config_;
  TRouteJson route_;
  // When set, for example to a pool or TReleaseWatch, this replaces the direct source for each
  // call.
  TConnectionSource* source_ = nullptr;  // none: a connection per call
  // SIZE_MAX means the client never goes away.
  size_t cutAfter_ = SIZE_MAX;           // the client goes away after these bytes
  const TStringSink* sink_ = nullptr;    // the running call's, while it runs
};

// The log messages of the lines in lines.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  // The message is the text after the last tab. For a line with no tab, rfind gives npos, and npos
  // + 1 wraps to 0, so the whole line is kept.
  std::vector<std::string> messages;
  for (const std::string& line : lines) messages.push_back(line.substr(line.rfind('\t') + 1));
  return messages;
}

// Without "types", every value is written as a JSON string. 1e20 comes out as "1E20", NULLs as "",
// and "/" in the note as "\/".
TEST_F(SqliteDispatchTest, JsonDocumentWithTextForms) {
  SetRoute(R"j({"url": "/items", "get": {"enabled": true, "execute": "read",
      "sql": "select id, name, score, data, note from items order by id",
      "action": {"return": "json"}}})j");
  TAnswer answer = Get();
  EXPECT_EQ(answer.StatusHeader(), "200 OK");
  EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  EXPECT_EQ(answer.Body,
            "{\"Result\":[{\"id\":\"1\",\"name\":\"a\",\"score\":\"1.5\",\"data\":\"AB\","
            "\"note\":\"x\\\"\\/y\"},{\"id\":\"2\",\"name\":\"b\",\"score\":\"1E20\",\"data\":\"\","
            "\"note\":\"\"}], \"Affected\": 0}\n");
}

// By storage class; an integer of a column declared boolean is true/false.
TEST_F(SqliteDispatchTest, JsonDocumentWithNativeTypes) {
  // In the join f.on_ = 2 - i.id, item 1 meets the row with on_ = 1 and item 2 meets on_ = 0. n =
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the native output shows it stays
  // an exact integer.
  ExecSqlite(dbPath_,
             "CREATE TABLE flags (on_ BOOLEAN, n INTEGER);"
             "INSERT INTO flags VALUES (1, 9007199254740993), (0, NULL);");
  SetRoute(R"j({"url": "/items", "get": {"enabled": true, "execute": "read",
      "sql": "select i.id, i.name, i.score, i.data, i.note, f.on_, f.n, 0.1 as tenth from items i join flags f on f.on_ = 2 - i.id order by i.id",
      "action": {"return": "json", "types": "native"}}})j");
  const std::string body = Get().Body;
  EXPECT_EQ(body,
            "{\"Result\":[{\"id\":1,\"name\":\"a\",\"score\":1.5,\"data\":\"QUI=\","
            "\"note\":\"x\\\"\\/y\",\"on_\":true,\"n\":9007199254740993,\"tenth\":0.1},"
            "{\"id\":2,\"name\":\"b\",\"score\":1e+20,\"data\":null,\"note\":null,"
            "\"on_\":false,\"n\":null,\"tenth\":0.1}], \"Affected\": 0}\n");
  // The body is parsed again by a strict reader, to check the JSON kind of each value and not only
  // its text.
  EXPECT_EQ(testing::StrictJsonRows(body),
            "id=int:1 name=str:\"a\" score=decimal:1.5 data=str:\"QUI=\" note=str:\"x\\\"/y\""
            " on_=bool:true n=int:9007199254740993 tenth=decimal:0.1\n"
            "id=int:2 name=str:\"b\" score=decimal:1E+20 data=null:null note=null:null"
            " on_=bool:false n=null:null tenth=decimal:0.1");
}

// The id URL variable reaches the statement as the _request_id field. Id 1 finds a row; id 9 finds
// none, and not_found_on_empty turns that into a 404.
TEST_F(SqliteDispatchTest, EmptyReadAndNotFoundPage) {
  std::filesystem::create_directories(config_.PublicPath);
  std::ofstream(config_.PublicPath + "404.html") << "<p>gone</p>";
  SetRoute(R"j({"url": "/item/:id", "get": {"enabled": true, "execute": "read",
      "sql": "select name from items where id = :_request_id",
      "fields": [{"name": "_request_id", "escape": "integer"}],
      "action": {"return": "json", "not_found_on_empty": true}}})j");
  TCall call;
  call.Vars.Put("id", "1");
  EXPECT_EQ(Dispatch(call).Body, "{\"Result\":[{\"name\":\"a\"}], \"Affected\": 0}\n");
  call.Vars.Put("id", "9");
  TAnswer missing = Dispatch(call);
  EXPECT_EQ(missing.StatusHeader(), "404 Not Found");
  // Without File404, the 404 carries the ordinary empty JSON document.
  EXPECT_EQ(missing.Body, kEmptyJson);
  // The name is taken relative to PublicPath, where 404.html was written above.
  config_.File404 = "404.html";
  missing = Dispatch(call);
  EXPECT_EQ(missing.StatusHeader(), "404 Not Found");
  EXPECT_EQ(missing.Body, "<p>gone</p>");
}

// score goes through the integer escape and is stored in a REAL column, so SQLite hands it back as
// 7.0.
TEST_F(SqliteDispatchTest, WriteIsCommitted) {
  SetRoute(R"j({"url": "/items", "post": {"enabled": true, "execute": "write",
      "sql": "insert into items (name, score) values (:name, :score)",
      "fields": [{"name": "name", "escape": "string"}, {"name": "score", "escape": "integer"}],
      "action": {"return": "json"}}})j");
  TAnswer answer = Dispatch({"POST", "", "name=c&score=7", {}});
  EXPECT_EQ(answer.StatusHeader(), "200 OK");
  EXPECT_EQ(answer.Body, "{\"Result\":[], \"Affected\": 1}\n");
  EXPECT_EQ(QuerySqlite(dbPath_, "SELECT name, score FROM items WHERE id = 3"), "c|7.0");
}

// "a" already exists and name is UNIQUE. The insert fails, the answer is still 200 with the empty
// document, the failure is logged, and the table keeps only its two rows.
TEST_F(SqliteDispatchTest, FailedWriteChangesNothing) {
  SetRoute(R"j({"url": "/items", "post": {"enabled": true, "execute": "write",
      "sql": "insert into items (name) values (:name)",
      "fields": [{"name": "name", "escape": "string"}], "action": {"return": "json"}}})j");
  TLogWatch log;
  TAnswer answer = Dispatch({"POST", "", "name=a", {}});
  EXPECT_EQ(answer.StatusHeader(), "200 OK");
  EXPECT_EQ(answer.Body, kEmptyJson);
  EXPECT_EQ(Messages(log.NewLines()),
            std::vector<std::string>{"Database write error: UNIQUE constraint failed: items.name"});
  EXPECT_EQ(Items(), "a;b");
}

// Notes what the running call had sent when it gave its connection back.
class TReleaseWatch : public TConnectionSource {
 public:
  // sink_ is a reference to the fixture's pointer, not a copy. Release therefore reads the sink of
  // whichever call is running, and it must only run during a Dispatch.
  TReleaseWatch(const TDBJson& db, const TStringSink* const& sink) : direct_(db), sink_(sink) {}
  std::unique_ptr<TDbConnection> Acquire() override { return direct_.Acquire(); }
  // Records the bytes sent so far, then hands the connection to the direct source, so the
  // connection itself is handled as usual.
  void Release(std::unique_ptr<TDbConnection> connection, bool reusable) noexcept override {
    sentBeforeRelease = sink_->Text();
    direct_.Release(std::move(connection), reusable);
  }
  std::string sentBeforeRelease;

 private:
  TDirectConnectionSource direct_;
  const TStringSink* const& sink_;
};

// The answer goes out before the connection goes back, so that resetting
// it adds nothing to the answer's time.
TEST_F(SqliteDispatchTest, ConnectionGoesBackAfterTheAnswerIsSent) {
  SetRoute(R"j({"url": "/items",
      "get": {"enabled": true, "execute": "read", "sql": "select name from items where id = 1",
              "action": {"return": "json"}},
      "post": {"enabled": true, "execute": "write", "sql": "update items set note = 'n'",
               "action": {"return": "json"}}})j");
  // Built from the fixture's sink_ member, which Dispatch sets for the length of each call.
  TReleaseWatch watch(config_.DB, sink_);
  source_ = &watch;
  for (const char* verb : {"GET", "POST"}) {
    SCOPED_TRACE(verb);
    // Cleared for each verb, so the check sees only this call's release.
    watch.sentBeforeRelease.clear();
    TAnswer answer = Dispatch({verb, "", "", {}});
    EXPECT_EQ(answer.StatusHeader(), "200 OK");
    EXPECT_FALSE(answer.Body.empty());
    // At release time the status line was already out, and what had been sent ended with the full
    // body. The release therefore came after the answer was complete.
    EXPECT_TRUE(watch.sentBeforeRelease.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(watch.sentBeforeRelease.ends_with("\r\n\r\n" + answer.Body));
  }
}

// A read runs its statement and then rolls it back, even one that writes.
TEST_F(SqliteDispatchTest, ReadIsRolledBack) {
  // The insert ... returning gives back id 3 and the new name, but the read's rollback undoes it,
  // so Items stays "a;b".
  SetRoute(R"j({"url": "/trick", "get": {"enabled": true, "execute": "read",
      "sql": "insert into items (name) values ('sneaky') returning id, name",
      "action": {"return": "json"}}})j");
  EXPECT_EQ(Get().Body, "{\"Result\":[{\"id\":\"3\",\"name\":\"sneaky\"}], \"Affected\": 0}\n");
  EXPECT_EQ(Items(), "a;b");
}

TEST_F(SqliteDispatchTest, MissingDatabaseFile) {
  // The file does not exist. The connection error is logged, then the read error; the answer is
  // 500 with the empty document, and no file is created at that path.
  config_.DB.database = dir_ / "nowhere.db";
  SetRoute(R"j({"url": "/items", "get": {"enabled": true, "execute": "read",
      "sql": "select name from items", "action": {"return": "json"}}})j");
  TLogWatch log;
  TAnswer answer = Get();
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(answer.Body, kEmptyJson);
  const std::vector<std::string> messages = Messages(log.NewLines());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "DB connection error: unable to open database file: " + dir_ / "nowhere.db");
  // Only the start is fixed, because the rest of the read error depends on the failed connection.
  EXPECT_TRUE(messages[1].starts_with("Database read error: ")) << messages[1];
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere.db"));
}

// With escape "html", the view shows the quote as &quot; and the script tags escaped. The session
// gets the first row's values as they are, unescaped.
TEST_F(SqliteDispatchTest, FirstRowIntoSessionAndHtmlView) {
  std::filesystem::create_directories(config_.PublicPath);
  std::ofstream(config_.PublicPath + "list.html")
      << "<ul>\n[repeat]<li>[name]: [note]</li>\n[/repeat]</ul>\n";
  // Gives row b a note that html escaping must neutralise.
  ExecSqlite(dbPath_, "UPDATE items SET note = '<script>x</script>' WHERE id = 2");
  SetRoute(R"j({"url": "/list", "get": {"enabled": true, "execute": "read",
      "sql": "select name, note from items order by id",
      "action": {"return": "html", "view": "list.html", "escape": "html",
                 "session_set": "RESULT_FIRST_ROW"}}})j");
  // The session file must exist beforehand. SessionSetOnASessionThatEndedMeanwhileIsDropped shows
  // that without it, the stored values are dropped.
  WriteSession({{"time_created", "1480838000"}});
  TAnswer answer = Get();
  EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=UTF-8");
  // The template's "\n" line breaks are joined away, with one "\n" left at the end.
  EXPECT_EQ(answer.Body,
            "<ul><li>a: x&quot;/y</li><li>b: &lt;script&gt;x&lt;/script&gt;</li></ul>\n");
  TSessionFile session(SessionPath());
  EXPECT_EQ(session.ReadString("Main", "name", "<none>"), "a");
  EXPECT_EQ(session.ReadString("Main", "note", "<none>"), "x\"/y");
}

// A read used as a login. Renewal moves the session to a new identifier, keeps the keys already
// there, and adds the row's values.
TEST_F(SqliteDispatchTest, SessionRenewMovesTheStoredRowToANewIdentifier) {
  WriteSession({{"time_created", "1480838000"}, {"theme", "dark"}});
  SetRoute(R"j({"url": "/login", "post": {"enabled": true, "execute": "read",
      "sql": "select name as login from items where name = :name",
      "fields": [{"name": "name", "escape": "string"}],
      "action": {"return": "json", "session_set": "RESULT_FIRST_ROW", "session_renew": true}}})j");
  TAnswer answer = Dispatch({"POST", "", "name=a", {}});
  EXPECT_EQ(answer.Body, "{\"Result\":[{\"login\":\"a\"}], \"Affected\": 0}\n");
  const std::optional<std::string> cookie = answer.Header("Set-Cookie");
  ASSERT_TRUE(cookie.has_value()) << "the answer names the new identifier";
  // The new identifier is the 32 characters after the first "=" of the cookie, the length of
  // kSessionId.
  const std::string id = cookie->substr(cookie->find('=') + 1, 32);
  EXPECT_NE(id, kSessionId);
  EXPECT_FALSE(std::filesystem::exists(SessionPath())) << "the old identifier is gone";
  TSessionFile renewed(SessionFilePath(config_.SessionPath, id));
  EXPECT_EQ(renewed.ReadString("Main", "theme", "<none>"), "dark") << "earlier keys stay";
  EXPECT_EQ(renewed.ReadString("Main", "login", "<none>"), "a");

  // Without a row nothing is stored, and the identifier stays.
  WriteSession({{"time_created", "1480838000"}});
  answer = Dispatch({"POST", "", "name=nobody", {}});
  EXPECT_FALSE(answer.Header("Set-Cookie").has_value());
  EXPECT_TRUE(std::filesystem::exists(SessionPath()));
}

// The caller's session ended after the request read it (another request
// renewed it): the answer goes out all the same, and the values are
// dropped instead of bringing the old identifier back.
TEST_F(SqliteDispatchTest, SessionSetOnASessionThatEndedMeanwhileIsDropped) {
  // No session file is written before this call, which is how the session counts as ended.
  SetRoute(R"j({"url": "/items", "get": {"enabled": true, "execute": "read",
      "sql": "select name from items order by id",
      "action": {"return": "json", "session_set": "RESULT_FIRST_ROW"}}})j");
  TLogWatch log;
  TAnswer answer = Get();
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.Body, "{\"Result\":[{\"name\":\"a\"},{\"name\":\"b\"}], \"Affected\": 0}\n");
  EXPECT_FALSE(std::filesystem::exists(SessionPath()));
  const std::vector<std::string> lines = log.NewLines();
  ASSERT_EQ(lines.size(), 1u);
  // Exactly one log line, the warning; the answer itself is not affected.
  EXPECT_NE(lines[0].find("\tWarn\tRoute\tSession ended meanwhile"), std::string::npos) << lines[0];
}

// ---------------------------------------------------------------------------
// Large results go out while they are read.

// A read of count numbered rows, failing on row failAt with an overflow.
std::string NumberedRowsRoute(int count, int failAt, const std::string& action) {
  // A recursive CTE gives x = 1..count and v = 'v' || x. At x = failAt, abs of the smallest 64-bit
  // integer raises SQLite's integer overflow; a failAt of -1 never matches. For example, count 2
  // gives (1,'v1'), (2,'v2').
  return R"j({"url": "/rows", "get": {"enabled": true, "execute": "read",
      "sql": "with recursive n(x) as (select 1 union all select x + 1 from n where x < )j" +
         std::to_string(count) + R"j() select x, case when x = )j" + std::to_string(failAt) +
         R"j( then abs(-9223372036854775807 - 1) else 'v' || x end as v from n where x <= )j" +
         std::to_string(count) + R"j(",
      "action": )j" +
         action + "}}";
}

// The JSON rows of NumberedRowsRoute from first to last.
std::string NumberedRowObjects(int last) {
  // The text form of rows 1..last. For last 2 this is {"x":"1","v":"v1"},{"x":"2","v":"v2"}; for
  // last 0 it is empty.
  std::string objects;
  for (int x = 1; x <= last; ++x) {
    if (x > 1) objects += ',';
    objects += "{\"x\":\"" + std::to_string(x) + "\",\"v\":\"v" + std::to_string(x) + "\"}";
  }
  return objects;
}

// Up to 100 rows the answer carries a Content-Length. 30,000 rows are sent while they are read,
// without one, yet the body is the same document.
TEST_F(SqliteDispatchTest, LargeJsonReadIsTheDocumentOfASmallOneWithoutALength) {
  const struct {
    int Count;
    bool Streamed;
  } cases[] = {{0, false}, {1, false}, {100, false}, {30000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Count);
    SetRoute(NumberedRowsRoute(c.Count, -1, R"j({"return": "json"})j"));
    TAnswer answer = Get();
    EXPECT_EQ(answer.StatusHeader(), "200 OK");
    EXPECT_EQ(answer.Header("Content-Type"), "application/json");
    EXPECT_EQ(answer.Body, "{\"Result\":[" + NumberedRowObjects(c.Count) + "], \"Affected\": 0}\n");
    // One request per connection: a large body ends with the connection.
    EXPECT_EQ(answer.Header("Content-Length").has_value(), !c.Streamed);
    if (!c.Streamed) {
      EXPECT_EQ(answer.Header("Content-Length"), std::to_string(answer.Body.size()));
    }
  }
}

// The rows read before the failure stand and the document is closed.
TEST_F(SqliteDispatchTest, ReadFailingAfterManyRowsEndsTheDocument) {
  // The failure at row 20000 leaves rows 1..19999. The document is still closed, the status stays
  // 200, and only the overflow is logged.
  SetRoute(NumberedRowsRoute(30000, 20000, R"j({"return": "json"})j"));
  TLogWatch log;
  TAnswer answer = Get();
  EXPECT_EQ(answer.StatusHeader(), "200 OK");
  EXPECT_EQ(answer.Body, "{\"Result\":[" + NumberedRowObjects(19999) + "], \"Affected\": 0}\n");
  EXPECT_EQ(Messages(log.NewLines()), std::vector<std::string>{"Reading next: integer overflow"});
}

// A streamed HTML view still stores the first row. Its template's "\r\n" lines are joined the same
// way as "\n" lines.
TEST_F(SqliteDispatchTest, LargeHtmlViewAndFirstRowInSession) {
  std::filesystem::create_directories(config_.PublicPath);
  std::ofstream(config_.PublicPath + "rows.html")
      << "<ol>\r\n[repeat]<li>[v]</li>\r\n[/repeat]</ol>";
  SetRoute(NumberedRowsRoute(
      30000, -1,
      R"j({"return": "html", "view": "rows.html", "session_set": "RESULT_FIRST_ROW"})j"));
  WriteSession({{"time_created", "1480838000"}});
  TAnswer answer = Get();
  // The template's lines are joined (see ReadViewTemplate).
  std::string expected = "<ol>";
  for (int x = 1; x <= 30000; ++x) expected += "<li>v" + std::to_string(x) + "</li>";
  // EXPECT_TRUE instead of EXPECT_EQ, so a failure prints only the first 200 characters of a body
  // with 30,000 items.
  EXPECT_TRUE(answer.Body == expected + "</ol>\n") << answer.Body.substr(0, 200);
  EXPECT_FALSE(answer.Header("Content-Length").has_value());
  TSessionFile session(SessionPath());
  EXPECT_EQ(session.ReadString("Main", "v", "<none>"), "v1");
}

// A client that goes away stops the read; the connection goes back clean
// and serves the next request.
TEST_F(SqliteDispatchTest, ClientGoneMidAnswerLeavesTheConnectionClean) {
  // The pool counts how often it opens a connection. A count of 1 at the end shows the cut call's
  // connection was reused, not replaced.
  int connects = 0;
  TConnectionPool pool(TPoolSettings{}, [&] {
    ++connects;
    return OpenConnection(config_.DB);
  });
  source_ = &pool;
  SetRoute(NumberedRowsRoute(200000, -1, R"j({"return": "json"})j"));
  // 200,000 rows make far more than 200,000 bytes, so the client goes away mid-body and Dispatch
  // throws the write error.
  cutAfter_ = 200000;
  EXPECT_THROW(Get(), TResponseWriteError);
  // Reset so the following write gets its whole answer.
  cutAfter_ = SIZE_MAX;
  SetRoute(R"j({"url": "/items", "post": {"enabled": true, "execute": "write",
      "sql": "insert into items (name) values ('c')", "action": {"return": "json"}}})j");
  EXPECT_EQ(Dispatch({"POST", "", "", {}}).Body, "{\"Result\":[], \"Affected\": 1}\n");
  EXPECT_EQ(Items(), "a;b;c");
  EXPECT_EQ(connects, 1);
}

// ---------------------------------------------------------------------------
// Values from every source reach the statement as values only.

const char* const kInjections[] = {
    "x' OR '1'='1",
    "a'; DROP TABLE items; --",
    "'); DELETE FROM items; --",
    "1 OR 1=1",
    "a\" OR \"1\"=\"1",
    ":name",
    "?",
};

// Where a value comes from; the field is named after its source.
enum class TSourceKind { QueryField, FormField, SessionValue, UrlVariable };
// Name is shown in traces; FieldName is the field the route declares for this source.
struct TSource {
  const char* Name;
  TSourceKind Kind;
  const char* FieldName;
  const char* Method;  // the route member the request selects
};
// Query and form values use the plain name v, a session value v is read as _session_v, and a URL
// variable v as _request_v. The form source selects post; the others select get.
const TSource kSources[] = {
    {"query field", TSourceKind::QueryField, "v", "get"},
    {"POST form field", TSourceKind::FormField, "v", "post"},
    {"session value", TSourceKind::SessionValue, "_session_v", "get"},
    {"URL variable", TSourceKind::UrlVariable, "_request_v", "get"},
};

// Every byte that is not a letter or digit becomes %XX in upper-case hex. For example, "'" becomes
// %27 and a space becomes %20.
std::string FormEncode(const std::string& value) {
  std::string encoded;
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if (std::isalnum(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return encoded;
}

class SqliteInjectionTest : public SqliteDispatchTest {
 protected:
  // Puts value where source takes it from and runs the route.
  TAnswer DispatchFrom(const TSource& source, const std::string& value) {
    TCall call;
    switch (source.Kind) {
      case TSourceKind::QueryField:
        call.Query = "v=" + FormEncode(value);
        break;
      case TSourceKind::FormField:
        call.Verb = "POST";
        call.Form = "v=" + FormEncode(value);
        break;
      case TSourceKind::SessionValue:
        WriteSession({{"v", value}});
        break;
      case TSourceKind::UrlVariable:
        call.Vars.Put("v", value);
        break;
    }
    return Dispatch(call);
  }

  // A route whose method for source runs sql with the one field of source.
  void SetSourceRoute(const TSource& source, const std::string& execute, const std::string& sql) {
    // The sql is pasted into the JSON text unescaped, so statements here must contain no double
    // quote or backslash.
    SetRoute(std::string(R"j({"url": "/r", ")j") + source.Method +
             R"j(": {"enabled": true, "execute": ")j" + execute + R"j(", "sql": ")j" + sql +
             R"j(", "fields": [{"name": ")j" + source.FieldName +
             R"j(", "escape": "string"}], "action": {"return": "json"}}})j");
  }
};

TEST_F(SqliteInjectionTest, ValuesNeverChangeTheStatement) {
  for (const TSource& source : kSources) {
    for (const char* value : kInjections) {
      SCOPED_TRACE(std::string(source.Name) + ": " + value);
      // The placeholder carries the field's own name, for example ":_session_v".
      const std::string mark = std::string(":") + source.FieldName;
      // A read that looks the value up finds nothing and deletes nothing.
      SetSourceRoute(source, "read", "select name from items where name = " + mark);
      // The value is compared as a whole name, matches neither 'a' nor 'b', and the table keeps
      // its rows.
      EXPECT_EQ(DispatchFrom(source, value).Body, kEmptyJson);
      EXPECT_EQ(Items(), "a;b");
      // A write stores it as it is, in one row.
      SetSourceRoute(source, "write", "insert into items (name) values (" + mark + ")");
      EXPECT_EQ(DispatchFrom(source, value).Body, "{\"Result\":[], \"Affected\": 1}\n");
      EXPECT_EQ(QuerySqlite(dbPath_, "SELECT count(*) FROM items"), "3");
      // The stored name equals the value byte for byte.
      EXPECT_EQ(QuerySqlite(dbPath_, "SELECT name FROM items WHERE id = 3"), value);
      // Removes the new row. The next insert again gets id 3, since SQLite gives an INTEGER
      // PRIMARY KEY without AUTOINCREMENT the largest id plus one.
      ExecSqlite(dbPath_, "DELETE FROM items WHERE id > 2");
    }
  }
}

// An integer field turns a value that is no integer into -1.
TEST_F(SqliteInjectionTest, IntegerFieldsTakeOnlyIntegers) {
  // :id appears twice but is one parameter, so one field binds both places.
  SetRoute(R"j({"url": "/r", "get": {"enabled": true, "execute": "read",
      "sql": "select :id as id, name from items where id = :id",
      "fields": [{"name": "id", "escape": "integer"}], "action": {"return": "json"}}})j");
  // The query decodes to "1 OR 1=1". The integer escape turns it into -1, which matches no id, so
  // nothing is returned.
  EXPECT_EQ(Get("id=1%20OR%201%3D1").Body, kEmptyJson);
  EXPECT_EQ(Get("id=2").Body, "{\"Result\":[{\"id\":\"2\",\"name\":\"b\"}], \"Affected\": 0}\n");
}

}  // namespace
}  // namespace tesk
