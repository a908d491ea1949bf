// Route methods run against the real PostgreSQL and MariaDB test servers
// (started by scripts/test.sh): the JSON document, text forms, reads and
// writes, the session, not_found_on_empty, failures and injection attempts.
//
// Writes the log: run inside tests/support/isolated.sh.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "routes/dispatch.h"
#include "support/answer.h"
#include "support/logwatch.h"
#include "support/strictjson.h"
#include "support/stringsink.h"
#include "support/tempdir.h"
#include "support/testdb.h"

#include "http/session.h"
#include "http/sessionfile.h"

namespace tesk {
namespace {

using testing::TAnswer;
using testing::TLogWatch;

// One database server as the tests see it.
struct TServer {
  const char* Name;
  const char* Driver;
  std::string (*Host)(const testing::TTestDbSettings& settings);
  std::string (*Sql)(const std::string& statements);  // runs setup SQL as the test user
  const char* IntegerCast;                            // casts :v to a 32-bit integer
  const char* BooleanCast;                            // casts :v to the server's boolean
  const char* TrueText;                               // what that cast reads back
  // A table with a column of each main type, one row, and the JSON it reads as.
  const char* TypesTable;
  const char* TypesRow;
  const char* TypesJson;
  const char* TypesNativeJson;  // the same row with types "native"
  // Values a double would change, NULL and what JSON has no number for, and
  // how a strict parser reads them (see StrictJsonRows).
  const char* ExactSql;
  const char* ExactRows;
};

const TServer kPostgres = {
    "PostgreSQL",
    "postgre",
    [](const testing::TTestDbSettings& settings) { return settings.pgSocketDir; },
    &testing::PostgresSql,
    "select cast(:v as integer) as v",
    "select cast(:v as boolean) as v",
    "True",
    "create table types (i2 smallint, i4 integer, i8 bigint, o oid, r4 real, f8 double precision,"
    " m money, n numeric(10,3), b boolean, bf boolean, d date, t time, tz time with time zone,"
    " iv interval, ts timestamp, tsm timestamp, c char(3), vc varchar(10), tx text, nm name,"
    " j json, by bytea, nl integer)",
    "insert into types values (-2, 4, 5000000000, 7, 1.5, 1e20, 12.34, 12.340, true, false,"
    " '2024-03-05', '14:07:09', '14:07:09+02', '1 day 02:03:04', '2024-03-05 14:07:09.25',"
    " '2024-03-05 00:00:00', 'ab', 'vc', 'tx', 'nm', '{\"k\":1}', 'xy', null)",
    "{\"Result\":[{\"i2\":\"-2\",\"i4\":\"4\",\"i8\":\"5000000000\",\"o\":\"7\",\"r4\":\"1.5\","
    "\"f8\":\"1E20\",\"m\":\"12.34\",\"n\":\"12.340\",\"b\":\"True\",\"bf\":\"False\","
    "\"d\":\"5-3-24\",\"t\":\"14:07:09\",\"tz\":\"14:07:09\",\"iv\":\"26:03:04\","
    "\"ts\":\"5-3-24 14:07:09\",\"tsm\":\"5-3-24\",\"c\":\"ab \",\"vc\":\"vc\",\"tx\":\"tx\","
    "\"nm\":\"nm\",\"j\":\"{\\\"k\\\":1}\",\"by\":\"xy\",\"nl\":\"\"}], \"Affected\": 0}\n",
    "{\"Result\":[{\"i2\":-2,\"i4\":4,\"i8\":5000000000,\"o\":7,\"r4\":1.5,\"f8\":1e+20,"
    "\"m\":12.34,\"n\":12.340,\"b\":true,\"bf\":false,\"d\":\"2024-03-05\",\"t\":\"14:07:09\","
    "\"tz\":\"14:07:09+02:00\",\"iv\":\"26:03:04\",\"ts\":\"2024-03-05T14:07:09.25\","
    "\"tsm\":\"2024-03-05T00:00:00\",\"c\":\"ab \",\"vc\":\"vc\",\"tx\":\"tx\",\"nm\":\"nm\","
    "\"j\":\"{\\\"k\\\":1}\",\"by\":\"eHk=\",\"nl\":null}], \"Affected\": 0}\n",
    "select 9007199254740993 as big, 123456789012345678901234567890.123456789 as dec,"
    " -0.000000000000000000001 as tiny, cast(null as integer) as nothing,"
    " cast('NaN' as numeric) as nan, cast('-Infinity' as float8) as inf,"
    " timestamptz '2024-03-05 13:45:00+05:30' as zoned",
    "big=int:9007199254740993 dec=decimal:123456789012345678901234567890.123456789"
    " tiny=decimal:-1E-21 nothing=null:null nan=str:\"NaN\" inf=str:\"-Infinity\""
    " zoned=str:\"2024-03-05T08:15:00+00:00\"",
};

const TServer kMariaDb = {
    "MariaDB",
    "mysql",
    [](const testing::TTestDbSettings& settings) { return settings.mysqlSocket; },
    &testing::MariaDbSql,
    "select cast(:v as signed) as v",
    "select :v as v",
    "1",
    "create table types (ti tinyint, si smallint, mi mediumint, i int, bi bigint,"
    " ub bigint unsigned, y year, bt bit(8), f float, d double, dc decimal(10,3), dt date,"
    " tm time, ntm time, dtm datetime, dtm0 datetime, ts timestamp, c char(3), vc varchar(10),"
    " tx text, en enum('a','b'), st set('a','b'), bn varbinary(4), bl blob, bo boolean, nl int)",
    "insert into types values (-1, 2, 3, 4, 5000000000, 18446744073709551615, 2024, b'101',"
    " 1.5, 1e20, 12.340, '2024-03-05', '14:07:09', '-01:02:03', '2024-03-05 14:07:09',"
    " '2024-03-05 00:00:00', '2024-03-05 01:02:03', 'ab', 'vc', 'tx', 'b', 'a,b', 'xy', 'bl',"
    " true, null)",
    "{\"Result\":[{\"ti\":\"-1\",\"si\":\"2\",\"mi\":\"3\",\"i\":\"4\",\"bi\":\"5000000000\","
    "\"ub\":\"18446744073709551615\",\"y\":\"2024\",\"bt\":\"5\",\"f\":\"1.5\",\"d\":\"1E20\","
    "\"dc\":\"12.340\",\"dt\":\"5-3-24\",\"tm\":\"14:07:09\",\"ntm\":\"-01:02:03\","
    "\"dtm\":\"5-3-24 14:07:09\",\"dtm0\":\"5-3-24\",\"ts\":\"5-3-24 01:02:03\",\"c\":\"ab\","
    "\"vc\":\"vc\",\"tx\":\"tx\",\"en\":\"b\",\"st\":\"a,b\",\"bn\":\"xy\",\"bl\":\"bl\","
    "\"bo\":\"1\",\"nl\":\"\"}], \"Affected\": 0}\n",
    "{\"Result\":[{\"ti\":-1,\"si\":2,\"mi\":3,\"i\":4,\"bi\":5000000000,"
    "\"ub\":18446744073709551615,\"y\":2024,\"bt\":5,\"f\":1.5,\"d\":1e+20,\"dc\":12.340,"
    "\"dt\":\"2024-03-05\",\"tm\":\"14:07:09\",\"ntm\":\"-01:02:03\","
    "\"dtm\":\"2024-03-05T14:07:09\",\"dtm0\":\"2024-03-05T00:00:00\","
    "\"ts\":\"2024-03-05T01:02:03\",\"c\":\"ab\",\"vc\":\"vc\",\"tx\":\"tx\",\"en\":\"b\","
    "\"st\":\"a,b\",\"bn\":\"eHk=\",\"bl\":\"Ymw=\",\"bo\":true,\"nl\":null}],"
    " \"Affected\": 0}\n",
    "select 9007199254740993 as big, 123456789012345678901234567890.123456789 as `dec`,"
    " -0.000000000000000000001 as tiny, null as nothing,"
    " cast('2024-03-05 13:45:00.25' as datetime(2)) as fraction",
    "big=int:9007199254740993 dec=decimal:123456789012345678901234567890.123456789"
    " tiny=decimal:-1E-21 nothing=null:null fraction=str:\"2024-03-05T13:45:00.25\"",
};

constexpr const char* kSessionId = "0123456789abcdef0123456789abcdef";
constexpr const char* kEmptyJson = "{\"Result\":[], \"Affected\": 0}\n";

// The message part of every log line.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (const std::string& line : lines) messages.push_back(line.substr(line.rfind('\t') + 1));
  return messages;
}

// Whether some message starts with prefix.
bool Logged(const std::vector<std::string>& messages, const std::string& prefix) {
  for (const std::string& message : messages) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

class RouteDatabaseTest : public ::testing::TestWithParam<const TServer*> {
 protected:
  void SetUp() override {
    const testing::TTestDbSettings settings = testing::TestDbSettings();
    config_.DB.driver = server().Driver;
    config_.DB.host = server().Host(settings);
    config_.DB.database = settings.database;
    config_.DB.user = settings.user;
    config_.DB.password = settings.password;
    config_.DB.charset = "utf8";
    config_.SessionPath = dir_ / "sessions";
    config_.PublicPath = dir_ / "public/";
    std::filesystem::create_directories(config_.PublicPath);
    Sql("drop table if exists t; drop table if exists types;"
        " create table t (id integer primary key, name varchar(200));");
  }

  const TServer& server() const { return *GetParam(); }
  std::string Sql(const std::string& statements) { return server().Sql(statements); }

  // Enables GET with a statement returning JSON.
  TMethodJson& Get(const std::string& statement, const std::string& execute = "read") {
    route_.get.enabled = true;
    route_.get.sql = statement;
    route_.get.execute = execute;
    route_.get.action.return_ = "json";
    return route_.get;
  }

  // Dispatches a GET with the given query fields (and URL variables).
  TAnswer Dispatch(const std::vector<std::pair<std::string, std::string>>& query = {},
                   const TRequestVars* vars = nullptr) {
    THTTPRequest request;
    request.Method = "GET";
    request.URL = "/t";
    for (const auto& [name, value] : query) request.QueryFields.Add(name, value);
    TDirectConnectionSource direct(config_.DB);
    return DispatchOn(Databases(direct), request, vars);
  }

  // Runs the route for request on connections from source, with the
  // fixture's session; a write past cutAfter_ bytes fails as a client gone.
  TAnswer DispatchOn(TConnectionSource& source, THTTPRequest& request,
                     const TRequestVars* vars = nullptr) {
    testing::TCutSink sink(cutAfter_);
    THTTPResponse response(&sink);
    const std::string baseDir = config_.PublicPath;
    TFileSessionStore store(config_);
    TRequestSession session{kSessionId, TSessionFile(SessionPath()), true, &store};
    DispatchRoute({config_, baseDir, source}, request, response, session, CompileRoute(route_).Plan,
                  vars);
    return testing::SplitAnswer(sink.Text(), response.Sent());
  }

  std::string SessionPath() const { return SessionFilePath(config_.SessionPath, kSessionId); }

  // The route answers 200 with the empty document and logs a line starting
  // with prefix.
  void ExpectEmptyAnswerLogging(const std::string& prefix) {
    TLogWatch log;
    TAnswer answer = Dispatch();
    EXPECT_EQ(answer.StatusHeader(), "200 OK");
    EXPECT_EQ(answer.Body, kEmptyJson);
    EXPECT_TRUE(Logged(Messages(log.NewLines()), prefix)) << prefix;
  }

  // The pool when one is in use, else direct.
  TConnectionSource& Databases(TDirectConnectionSource& direct) {
    return pool_ ? *pool_ : static_cast<TConnectionSource&>(direct);
  }

  // From now on requests share a pool of size connections.
  void UsePool(int64_t size, int64_t waitSeconds = 5) {
    config_.DB.pool_size = size;
    config_.DB.pool_wait = waitSeconds;
    pool_ = MakeConnectionSource(config_.DB);
  }
  TConnectionPool& Pool() { return dynamic_cast<TConnectionPool&>(*pool_); }

  // A pool of two connections, one of which has read t's one row: returns
  // that read's answer.
  std::string PoolWithOneRowRead() {
    UsePool(2);
    Sql("insert into t values (1, 'a');");
    Get("select name from t");
    const std::string ok = "{\"Result\":[{\"name\":\"a\"}], \"Affected\": 0}\n";
    EXPECT_EQ(Dispatch().Body, ok);
    return ok;
  }

  // The server's name in the test servers' control commands.
  std::string ServerSuffix() const { return &server() == &kPostgres ? "-pg" : "-mysql"; }

  testing::TTempDir dir_;
  TConfigJson config_;
  TRouteJson route_;
  std::unique_ptr<TConnectionSource> pool_;
  size_t cutAfter_ = SIZE_MAX;  // the client goes away after these bytes
};

TEST_P(RouteDatabaseTest, JsonDocumentForNoneOneAndTwoRows) {
  Get("select id, name from t order by id");
  EXPECT_EQ(Dispatch().Body, kEmptyJson);
  Sql("insert into t values (1, 'x');");
  TAnswer one = Dispatch();
  EXPECT_EQ(one.StatusHeader(), "200 OK");
  EXPECT_EQ(one.Header("Content-Type"), "application/json");
  EXPECT_EQ(one.Body, "{\"Result\":[{\"id\":\"1\",\"name\":\"x\"}], \"Affected\": 0}\n");
  Sql("insert into t values (2, null);");
  EXPECT_EQ(Dispatch().Body,
            "{\"Result\":[{\"id\":\"1\",\"name\":\"x\"},{\"id\":\"2\",\"name\":\"\"}], "
            "\"Affected\": 0}\n");
}

TEST_P(RouteDatabaseTest, TextFormsOfEveryType) {
  Sql(std::string(server().TypesTable) + ";" + server().TypesRow + ";");
  Get("select * from types");
  EXPECT_EQ(Dispatch().Body, server().TypesJson);
}

TEST_P(RouteDatabaseTest, NativeTypesOfEveryType) {
  Sql(std::string(server().TypesTable) + ";" + server().TypesRow + ";");
  Get("select * from types").action.types = "native";
  const std::string body = Dispatch().Body;
  EXPECT_EQ(body, server().TypesNativeJson);
  EXPECT_NO_THROW(testing::StrictJsonRows(body));
}

TEST_P(RouteDatabaseTest, NativeNumbersStayExact) {
  Get(server().ExactSql).action.types = "native";
  EXPECT_EQ(testing::StrictJsonRows(Dispatch().Body), server().ExactRows);
}

// The text forms stay in the session whatever the answer shows.
TEST_P(RouteDatabaseTest, NativeAnswerStoresTextFormsInTheSession) {
  Sql("insert into t values (7, null);");
  TMethodJson& method = Get("select id, name, id > 1 as big from t");
  method.action.types = "native";
  method.action.session_set = "RESULT_FIRST_ROW";
  TSessionFile(SessionPath()).WriteInt64("Main", "time_created", 1700000000);
  EXPECT_EQ(testing::StrictJsonRows(Dispatch().Body),
            std::string("id=int:7 name=null:null big=") +
                (server().Driver == std::string("postgre") ? "bool:true" : "int:1"));
  TSessionFile session(SessionPath());
  EXPECT_EQ(session.ReadString("Main", "id", "?"), "7");
  EXPECT_EQ(session.ReadString("Main", "name", "?"), "");
  EXPECT_EQ(session.ReadString("Main", "big", "?"), server().TrueText);
}

// Values travel as parameters and come back escaped in the document.
TEST_P(RouteDatabaseTest, ValuesRoundTripWithEscapes) {
  const std::string value = "q\"b\\s/l\nc\x01 Grüße '; drop table t; --";
  Get("insert into t (id, name) values (1, :name)", "write").fields = {{"name", "string"}};
  EXPECT_EQ(Dispatch({{"name", value}}).Body, "{\"Result\":[], \"Affected\": 1}\n");
  Get("select name from t where name = :name").fields = {{"name", "string"}};
  EXPECT_EQ(Dispatch({{"name", value}}).Body,
            "{\"Result\":[{\"name\":\"q\\\"b\\\\s\\/l\\nc\\u0001 Grüße '; drop table t; --\"}], "
            "\"Affected\": 0}\n");
}

TEST_P(RouteDatabaseTest, WriteCommitsAndCountsAffectedRows) {
  Sql("insert into t values (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd');");
  Get("update t set name = :name where id < 4", "write").fields = {{"name", "string"}};
  EXPECT_EQ(Dispatch({{"name", "z"}}).Body, "{\"Result\":[], \"Affected\": 3}\n");
  EXPECT_EQ(Sql("select count(*) from t where name = 'z';"), "3");
}

TEST_P(RouteDatabaseTest, ReadNeverCommits) {
  Get("insert into t (id, name) values (9, 'z')");
  TLogWatch log;
  EXPECT_EQ(Dispatch().StatusHeader(), "200 OK");
  EXPECT_EQ(Messages(log.NewLines()), std::vector<std::string>{});
  EXPECT_EQ(Sql("select count(*) from t;"), "0");
}

TEST_P(RouteDatabaseTest, OtherExecuteWordsPrepareButNeverRun) {
  for (const char* word : {"READ", "Write", ""}) {
    SCOPED_TRACE(word);
    Get("insert into t (id, name) values (9, 'z')", word);
    TLogWatch log;
    EXPECT_EQ(Dispatch().Body, kEmptyJson);
    EXPECT_EQ(Messages(log.NewLines()), std::vector<std::string>{});
  }
  EXPECT_EQ(Sql("select count(*) from t;"), "0");
}

TEST_P(RouteDatabaseTest, NotFoundOnEmpty) {
  Get("select id from t where id = :id").fields = {{"id", "integer"}};
  route_.get.action.not_found_on_empty = true;
  TAnswer plain = Dispatch({{"id", "5"}});
  EXPECT_EQ(plain.StatusLine(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(plain.Header("Content-Type"), "application/json");
  EXPECT_EQ(plain.Body, kEmptyJson);

  std::ofstream(config_.PublicPath + "404.html") << "<p>gone</p>";
  config_.File404 = "404.html";
  TAnswer page = Dispatch({{"id", "5"}});
  EXPECT_EQ(page.StatusHeader(), "404 Not Found");
  EXPECT_EQ(page.Header("Content-Type"), "text/html");
  EXPECT_EQ(page.Body, "<p>gone</p>");

  Sql("insert into t values (5, 'five');");
  EXPECT_EQ(Dispatch({{"id", "5"}}).StatusHeader(), "200 OK");
}

TEST_P(RouteDatabaseTest, SessionSetStoresTheFirstRowOnly) {
  {
    TSessionFile session(SessionPath());
    session.WriteStrings("Main", {{"time_created", "1700000000"}, {"keep", "me"}, {"id", "old"}});
    session.WriteString("Other", "x", "y");
  }
  Sql("insert into t values (1, 'first'), (2, 'second'), (3, 'third');");
  Get("select id, name from t order by id").action.session_set = "RESULT_FIRST_ROW";
  Dispatch();
  TSessionFile session(SessionPath());
  EXPECT_EQ(session.ReadString("Main", "id", ""), "1");
  EXPECT_EQ(session.ReadString("Main", "name", ""), "first");
  EXPECT_EQ(session.ReadString("Main", "keep", ""), "me");
  EXPECT_EQ(session.ReadString("Main", "time_created", ""), "1700000000");
  EXPECT_EQ(session.ReadString("Other", "x", ""), "y");

  // No row: nothing is written.
  Sql("delete from t;");
  Dispatch();
  EXPECT_EQ(TSessionFile(SessionPath()).ReadString("Main", "name", ""), "first");
}

TEST_P(RouteDatabaseTest, StatementRejectedAtPreparation) {
  Get("select nothing from missing_table where id = :id").fields = {{"id", "integer"}};
  TLogWatch log;
  TAnswer answer = Dispatch({{"id", "1"}});
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(answer.StatusHeader(), "500 OK");
  EXPECT_EQ(answer.Body, kEmptyJson);
  std::vector<std::string> messages = Messages(log.NewLines());
  ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
  EXPECT_TRUE(messages[0].starts_with("DB connection error: ")) << messages[0];
  EXPECT_NE(messages[0].find("missing_table"), std::string::npos) << messages[0];
  EXPECT_EQ(messages[1], "Fields error: Parameter \"id\" not found");
  EXPECT_TRUE(messages[2].starts_with("Database read error: ")) << messages[2];
}

TEST_P(RouteDatabaseTest, StatementFailingAtExecution) {
  Sql("insert into t values (1, 'a'), (2, 'b');");
  Get("select id from t where id = (select id from t)");
  ExpectEmptyAnswerLogging("Database read error: ");
  Get("insert into t values (1, 'again')", "write");
  ExpectEmptyAnswerLogging("Database write error: ");
}

TEST_P(RouteDatabaseTest, DuplicateColumnNamesAreARefusedRead) {
  Sql("insert into t values (1, 'a');");
  Get("select id, name as ID from t");
  ExpectEmptyAnswerLogging("Database read error: Duplicate column name");
}

TEST_P(RouteDatabaseTest, ConnectionFailures) {
  const struct {
    const char* Name;
    std::function<void(TDBJson&)> Change;
  } cases[] = {
      {"wrong password", [](TDBJson& db) { db.password += "x"; }},
      {"unknown database", [](TDBJson& db) { db.database = "no_such_db"; }},
      {"unreachable server", [](TDBJson& db) { db.host = "/nonexistent/dir/sock"; }},
  };
  const TDBJson good = config_.DB;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    config_.DB = good;
    c.Change(config_.DB);
    Get("select 1 as one");
    TLogWatch log;
    TAnswer answer = Dispatch();
    EXPECT_EQ(answer.StatusHeader(), "500 OK");
    EXPECT_EQ(answer.Body, kEmptyJson);
    std::vector<std::string> messages = Messages(log.NewLines());
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages[0].starts_with("DB connection error: ")) << messages[0];
    for (const std::string& message : messages) {
      EXPECT_EQ(message.find(good.password), std::string::npos) << "password logged";
    }
  }
}

// The binding table, seen from the server.
TEST_P(RouteDatabaseTest, BindingAsTheServerSeesIt) {
  const struct {
    const char* Statement;
    const char* Escape;
    const char* Value;
    std::string Read;
  } cases[] = {
      {server().IntegerCast, "integer", "12abc", "-1"},
      {server().IntegerCast, "integer", "0x1F", "31"},
      {server().IntegerCast, "integer", "-7", "-7"},
      {server().BooleanCast, "boolean", "2.5", server().TrueText},
      {server().BooleanCast, "bool", "TRUE", server().TrueText},
      {"select :v as v", "md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"select :v as v", "string", "it's", "it's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Escape) + " " + c.Value);
    Get(c.Statement).fields = {{"V", c.Escape}};  // the query field is named v
    EXPECT_EQ(Dispatch({{"v", c.Value}}).Body,
              "{\"Result\":[{\"v\":\"" + c.Read + "\"}], \"Affected\": 0}\n");
  }
}

TEST_P(RouteDatabaseTest, UnboundPlaceholdersAreNull) {
  Get("select :a as a, :b as b").fields = {{"a", "text"}, {"c", "string"}};
  TLogWatch log;
  EXPECT_EQ(Dispatch({{"a", "1"}, {"b", "2"}}).Body,
            "{\"Result\":[{\"a\":\"\",\"b\":\"\"}], \"Affected\": 0}\n");
  EXPECT_EQ(Messages(log.NewLines()),
            std::vector<std::string>{"Fields error: Parameter \"c\" not found"});
}

TEST_P(RouteDatabaseTest, UrlVariablesAndSessionValues) {
  Sql("insert into t values (42, 'answer'), (7, 'seven');");
  TSessionFile(SessionPath()).WriteString("Main", "user_id", "7");
  Get("select name from t where id = :_request_id or id = :_session_user_id order by id").fields = {
      {"_request_id", "integer"}, {"_session_user_id", "integer"}};
  TRequestVars vars;
  vars.Put("id", "42");
  EXPECT_EQ(Dispatch({}, &vars).Body,
            "{\"Result\":[{\"name\":\"seven\"},{\"name\":\"answer\"}], \"Affected\": 0}\n");
}

// Hostile text from each source is only ever a value: the statement still
// does what it says, and the table is untouched.
TEST_P(RouteDatabaseTest, InjectionAttemptsChangeNothing) {
  Sql("insert into t values (1, 'a');");
  const std::vector<std::string> attacks = {
      "' or '1'='1",   "1; drop table t; --", "a' union select 1, 'x' --",
      "\\' or 1=1 --", "1) or (1=1",          "x\"; delete from t; --"};
  for (const std::string& attack : attacks) {
    SCOPED_TRACE(attack);
    TSessionFile(SessionPath()).WriteString("Main", "name", attack);
    TRequestVars vars;
    vars.Put("name", attack);
    Get("select id from t where name = :name or name = :_session_name or name = :_request_name "
        "or id = :id")
        .fields = {{"name", "string"},
                   {"_session_name", "string"},
                   {"_request_name", "string"},
                   {"id", "integer"}};
    EXPECT_EQ(Dispatch({{"name", attack}, {"id", attack}}, &vars).Body, kEmptyJson);
    Get("update t set name = :name where id = :id", "write").fields = {{"name", "string"},
                                                                       {"id", "integer"}};
    EXPECT_EQ(Dispatch({{"name", "b"}, {"id", attack}}).Body, kEmptyJson);
  }
  EXPECT_EQ(Sql("select count(*) from t where id = 1 and name = 'a';"), "1");
}

// ---------------------------------------------------------------------------
// HTML views over the rows (a, b) = ('a1', '[b]'), ('b1', '<i>[a]</i>').

struct TViewCase {
  const char* Name;
  const char* Template;  // written to view.html; nullptr: no file
  const char* Sql;
  const char* Execute;
  std::string Page;  // the body; the text body ends with one LF
  std::vector<std::string> Logged;
  const char* Escape = "";
  bool NotFoundOnEmpty = false;
  const char* Status = "200 OK";
};

const TViewCase kViewCases[] = {
    {"two rows on one line",
     "<h1>List</h1>\n[repeat]\n<li>[a]</li>\n[/repeat]\n</ul>\n",
     "select a from v order by a",
     "read",
     "<h1>List</h1><li>a1</li><li>b1</li></ul>\n",
     {}},
    {"no repeat block", "<p>[a]</p>\n", "select a from v", "read", "", {}},
    {"no rows",
     "<ul>[repeat]<li>[a]</li>[/repeat]</ul>",
     "select a from v where a = 'x'",
     "read",
     "<ul></ul>\n",
     {}},
    {"no rows, not found",
     "<ul>[repeat]<li>[a]</li>[/repeat]</ul>",
     "select a from v where a = 'x'",
     "read",
     "<ul></ul>\n",
     {},
     "",
     true,
     "404 Not Found"},
    {"names outside the block stay",
     "<title>[a]</title>[repeat][a],[/repeat]",
     "select a from v order by a",
     "read",
     "<title>[a]</title>a1,b1,\n",
     {}},
    {"second block is text",
     "[repeat][a][/repeat]|[repeat][a][/repeat]",
     "select a from v order by a",
     "read",
     "a1b1|[repeat][a][/repeat]\n",
     {}},
    {"other letter case stays",
     "[repeat][A]/[a];[/repeat]",
     "select a from v order by a",
     "read",
     "[A]/a1;[A]/b1;\n",
     {}},
    {"later columns replace in earlier values",
     "[repeat]([a]|[b])[/repeat]",
     "select '[b]' as a, 'bee' as b union all select 'x', '[a]'",
     "read",
     "(bee|bee)(x|[a])\n",
     {}},
    {"markup goes in as markup",
     "[repeat][b][/repeat]",
     "select b from v where a = 'b1'",
     "read",
     "<i>[a]</i>\n",
     {}},
    {"escaped when asked",
     "[repeat][b][/repeat]",
     "select b from v where a = 'b1'",
     "read",
     "&lt;i&gt;[a]&lt;/i&gt;\n",
     {},
     "html"},
    {"write renders nothing", "<p>[repeat][a][/repeat]</p>", "update v set a = a", "write", "", {}},
    {"missing template", nullptr, "select a from v", "read", "", {"Template read error: "}},
    {"repeat without end",
     "<ul>[repeat]<li>[a]</li>",
     "select a from v order by a",
     "read",
     "<ul><li>a1</li><li>b1</li>\n",
     {"Template error: "}},
};

TEST_P(RouteDatabaseTest, Views) {
  Sql("drop table if exists v; create table v (a varchar(20), b varchar(20));"
      " insert into v values ('a1', '[b]'), ('b1', '<i>[a]</i>');");
  for (const TViewCase& c : kViewCases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(config_.PublicPath + "view.html");
    if (c.Template) std::ofstream(config_.PublicPath + "view.html") << c.Template;
    TMethodJson& get = Get(c.Sql, c.Execute);
    get.action.return_ = "html";
    get.action.view = "view.html";
    get.action.escape = c.Escape;
    get.action.not_found_on_empty = c.NotFoundOnEmpty;
    TLogWatch log;
    TAnswer answer = Dispatch();
    EXPECT_EQ(answer.StatusHeader(), c.Status);
    EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(answer.Body, c.Page);
    std::vector<std::string> messages = Messages(log.NewLines());
    ASSERT_EQ(messages.size(), c.Logged.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_TRUE(messages[i].starts_with(c.Logged[i])) << messages[i];
    }
  }
}

// ---------------------------------------------------------------------------
// Requests sharing a pool of connections.

// Per server: a statement that leaves state in the database session (run as
// a write, so it is committed) and a read that shows whether it is there.
struct TSessionState {
  const char* Leave;
  const char* Show;
  std::string Clean;  // the answer of Show on a clean session
};

// What one request leaves in its session (by a read, rolled back, and by a
// committed write) is gone for the next request on the same pooled
// connection.
TEST_P(RouteDatabaseTest, PooledRequestsNeverSeeEachOthersSessionState) {
  auto value = [](const char* v) {
    return std::string("{\"Result\":[{\"v\":\"") + v + "\"}], \"Affected\": 0}\n";
  };
  const bool postgres = &server() == &kPostgres;
  const std::vector<TSessionState> states =
      postgres
          ? std::vector<TSessionState>{
                {"select set_config('tesk.v', 'leak', false)",
                 "select coalesce(current_setting('tesk.v', true), '') as v", value("")},
                {"set datestyle = 'German'", "select current_setting('datestyle') as v",
                 value("ISO, YMD")},
                {"create temporary table tmp_x (a int)",
                 "select coalesce(to_regclass('tmp_x')::text, '') as v", value("")},
                {"select pg_advisory_lock(7)",
                 "select count(*) as v from pg_locks where locktype = 'advisory'"
                 " and pid = pg_backend_pid()",
                 value("0")},
                {"listen tesk_channel", "select count(*) as v from pg_listening_channels()",
                 value("0")},
                {"prepare tesk_p as select 1",
                 "select count(*) as v from pg_prepared_statements where name = 'tesk_p'",
                 value("0")},
            }
          : std::vector<TSessionState>{
                {"set @v = 'leak'", "select coalesce(@v, '') as v", value("")},
                {"select @w := 'leak' as w", "select coalesce(@w, '') as v", value("")},
                {"create temporary table tmp_x (a int)", "select count(*) as v from tmp_x",
                 kEmptyJson},  // no such table
                {"select get_lock('tesk_l', 0) as v",
                 "select coalesce(is_used_lock('tesk_l') = connection_id(), 0) as v", value("0")},
            };
  UsePool(1);
  for (const char* execute : {"read", "write"}) {
    for (const TSessionState& state : states) {
      SCOPED_TRACE(std::string(execute) + ": " + state.Leave);
      TLogWatch log;
      Get(state.Leave, execute);
      EXPECT_EQ(Dispatch().StatusHeader(), "200 OK");
      EXPECT_EQ(Messages(log.NewLines()), std::vector<std::string>{});
      EXPECT_EQ(Pool().OpenCount(), 1u);  // kept for the next request
      Get(state.Show);
      EXPECT_EQ(Dispatch().Body, state.Clean);
    }
  }
}

// A pooled connection prepares a statement once and keeps it, until a
// request resets the session in full.
TEST_P(RouteDatabaseTest, PooledConnectionKeepsItsStatementsPrepared) {
  const bool postgres = &server() == &kPostgres;
  // How many times the session prepared "select 1 as one": MariaDB counts
  // every statement prepared, this one included.
  const char* countPrepared =
      postgres ? "select count(*) as v from pg_prepared_statements"
                 " where statement = 'select 1 as one'"
               : "select variable_value - 1 as v from information_schema.session_status"
                 " where variable_name = 'COM_STMT_PREPARE'";
  auto count = [](const char* v) {
    return std::string("{\"Result\":[{\"v\":\"") + v + "\"}], \"Affected\": 0}\n";
  };
  UsePool(1);
  Get("select 1 as one");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Dispatch().StatusHeader(), "200 OK");
  Get(countPrepared);
  EXPECT_EQ(Dispatch().Body, count("1"));
  Get(postgres ? "set datestyle = 'German'" : "set @v = 1");  // a full reset drops them all
  EXPECT_EQ(Dispatch().StatusHeader(), "200 OK");
  Get(countPrepared);
  EXPECT_EQ(Dispatch().Body, count("0"));
  EXPECT_EQ(Pool().OpenCount(), 1u);
}

TEST_P(RouteDatabaseTest, PooledFailedWriteCommitsNothingAndItsConnectionIsClosed) {
  UsePool(2);
  Sql("insert into t values (1, 'a');");
  Get("insert into t (id, name) values (2, 'b'), (3, 'c'), (1, 'duplicate')", "write");
  TLogWatch log;
  EXPECT_EQ(Dispatch().Body, kEmptyJson);
  EXPECT_TRUE(Logged(Messages(log.NewLines()), "Database write error: "));
  EXPECT_EQ(Pool().OpenCount(), 0u);  // not given back
  EXPECT_EQ(Sql("select count(*) from t;"), "1");
  Get("select count(*) as n from t");
  EXPECT_EQ(Dispatch().Body, "{\"Result\":[{\"n\":\"1\"}], \"Affected\": 0}\n");
  EXPECT_EQ(Pool().OpenCount(), 1u);
}

// A read's work is rolled back when its connection goes back to the pool,
// and the connection is kept for the next request.
TEST_P(RouteDatabaseTest, PooledReadIsRolledBackAndItsConnectionKept) {
  UsePool(1);
  Get("insert into t (id, name) values (9, 'z')");
  TLogWatch log;
  EXPECT_EQ(Dispatch().StatusHeader(), "200 OK");
  Get("select count(*) as n from t");
  EXPECT_EQ(Dispatch().Body, "{\"Result\":[{\"n\":\"0\"}], \"Affected\": 0}\n");
  EXPECT_EQ(Messages(log.NewLines()), std::vector<std::string>{});
  EXPECT_EQ(Pool().OpenCount(), 1u);
  EXPECT_EQ(Pool().IdleCount(), 1u);
}

// Rows for t numbered 1 to count, inserted in one statement; returns the
// JSON row objects of "select id, name, <name 30 times> as long_".
std::string InsertNumberedRows(const TServer& server, int count) {
  std::string insert = "insert into t values ";
  std::string objects;
  for (int id = 1; id <= count; ++id) {
    const std::string name = "name-" + std::to_string(id);
    std::string longValue;
    for (int i = 0; i < 30; ++i) longValue += name;
    insert += (id > 1 ? ",(" : "(") + std::to_string(id) + ",'" + name + "')";
    objects += (id > 1 ? ",{" : "{") + std::string("\"id\":\"") + std::to_string(id) +
               "\",\"name\":\"" + name + "\",\"long_\":\"" + longValue + "\"}";
  }
  if (count > 0) server.Sql(insert + ";");
  return objects;
}

// Large results go out as they are read, the same document as a small one;
// values longer than a first fetch buffer included.
TEST_P(RouteDatabaseTest, ManyRowsGiveTheSameDocument) {
  Get("select id, name, repeat(name, 30) as long_ from t order by id");
  const std::string objects = InsertNumberedRows(server(), 5000);
  const TAnswer answer = Dispatch();
  EXPECT_EQ(answer.StatusHeader(), "200 OK");
  EXPECT_FALSE(answer.Header("Content-Length").has_value());
  EXPECT_TRUE(answer.Body == "{\"Result\":[" + objects + "], \"Affected\": 0}\n")
      << answer.Body.substr(0, 300);
}

// A statement failing after rows went out ends the document with the rows
// read so far. MariaDB has no such failure to show: a division by zero there
// is NULL.
TEST_P(RouteDatabaseTest, ReadFailingAfterManyRowsEndsTheDocument) {
  if (&server() != &kPostgres) GTEST_SKIP() << "no failure after the first row";
  UsePool(1);
  const std::string objects = InsertNumberedRows(server(), 5000);
  // The division comes after the sort, row by row.
  Get("select id, name, long_, 1 / (id - 4000) as q from"
      " (select id, name, repeat(name, 30) as long_ from t order by id) s");
  TLogWatch log;
  const TAnswer answer = Dispatch();
  EXPECT_EQ(answer.StatusHeader(), "200 OK");
  const std::string before = objects.substr(0, objects.find(",{\"id\":\"4000\""));
  std::string expected;  // the rows before 4000 with their q
  for (size_t start = 0; start < before.size();) {
    const size_t end = before.find('}', start);
    const int id = std::stoi(before.substr(start + 7 + (start > 0)));
    expected +=
        before.substr(start, end - start) + ",\"q\":\"" + std::to_string(1 / (id - 4000)) + "\"}";
    start = end + 1;
  }
  EXPECT_TRUE(answer.Body == "{\"Result\":[" + expected + "], \"Affected\": 0}\n")
      << answer.Body.substr(answer.Body.size() - std::min<size_t>(answer.Body.size(), 300));
  EXPECT_EQ(Messages(log.NewLines()),
            std::vector<std::string>{"Reading next: ERROR:  division by zero"});
  // The connection goes on serving.
  Get("select count(*) as n from t");
  EXPECT_EQ(Dispatch().Body, "{\"Result\":[{\"n\":\"5000\"}], \"Affected\": 0}\n");
}

// A client that goes away mid-answer stops the read; the pooled connection
// is given back clean and serves the next requests. On PostgreSQL the read
// is cancelled on the server rather than read to its end, so that even an
// endless result does not keep the request (and this test) forever.
TEST_P(RouteDatabaseTest, PooledClientGoneMidAnswerLeavesTheConnectionClean) {
  UsePool(1);
  InsertNumberedRows(server(), 5000);
  const struct {
    const char* Name;
    const char* Sql;
    bool PostgresOnly;  // MariaDB's rows are still read to their end
  } cases[] = {
      {"rows of a table", "select id, name, repeat(name, 30) as long_ from t order by id", false},
      // A set-returning function in the select list streams its rows.
      {"an endless result",
       "select generate_series(1, 1000000000000) as i, repeat('x', 100) as pad", true},
  };
  for (const auto& c : cases) {
    if (c.PostgresOnly && &server() != &kPostgres) continue;
    SCOPED_TRACE(c.Name);
    Get(c.Sql);
    cutAfter_ = 150000;
    EXPECT_THROW(Dispatch(), TResponseWriteError);
    cutAfter_ = SIZE_MAX;
    Get("select count(*) as n from t");
    EXPECT_EQ(Dispatch().Body, "{\"Result\":[{\"n\":\"5000\"}], \"Affected\": 0}\n");
    EXPECT_EQ(Pool().OpenCount(), 1u);
  }
}

// A statement the server rejects is reported the same way for reads and
// writes, with or without the pool: as a failed connection step, each bound
// field then missing, and the run finding nothing prepared. A pooled
// connection it happened on is closed, and the next request works.
TEST_P(RouteDatabaseTest, StatementRejectedAtPreparationForEveryRunAndSource) {
  const struct {
    const char* Execute;
    const char* RunError;
  } cases[] = {
      {"read", "Database read error: "},
      {"write", "Database write error: "},
  };
  for (int poolSize : {0, 1}) {
    if (poolSize > 0) UsePool(poolSize);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Execute) + (poolSize > 0 ? " pooled" : " direct"));
      Get("update missing_table set a = :a where id = :id", c.Execute).fields = {{"id", "integer"},
                                                                                 {"a", "string"}};
      TLogWatch log;
      TAnswer answer = Dispatch({{"id", "1"}, {"a", "x"}});
      EXPECT_EQ(answer.StatusHeader(), "500 OK");
      EXPECT_EQ(answer.Body, kEmptyJson);
      std::vector<std::string> messages = Messages(log.NewLines());
      ASSERT_EQ(messages.size(), 4u) << ::testing::PrintToString(messages);
      EXPECT_TRUE(messages[0].starts_with("DB connection error: ")) << messages[0];
      EXPECT_NE(messages[0].find("missing_table"), std::string::npos) << messages[0];
      EXPECT_EQ(messages[1], "Fields error: Parameter \"id\" not found");
      EXPECT_EQ(messages[2], "Fields error: Parameter \"a\" not found");
      EXPECT_EQ(messages[3], std::string(c.RunError) +
                                 "No statement is prepared: the database is not connected");
      if (poolSize > 0) {
        EXPECT_EQ(Pool().OpenCount(), 0u);
      }
      Get("select 1 as one");
      EXPECT_EQ(Dispatch().Body, "{\"Result\":[{\"one\":\"1\"}], \"Affected\": 0}\n");
    }
  }
}

// A route's text is one statement: a second one after it is refused
// whole, never run, for reads and writes alike.
TEST_P(RouteDatabaseTest, SecondStatementInARouteIsRefused) {
  Sql("insert into t values (1, 'a');");
  UsePool(1);
  for (const char* execute : {"read", "write"}) {
    SCOPED_TRACE(execute);
    Get("select 1 as one; delete from t", execute);
    TLogWatch log;
    EXPECT_EQ(Dispatch().StatusHeader(), "500 OK");
    std::vector<std::string> messages = Messages(log.NewLines());
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages[0].starts_with("DB connection error: ")) << messages[0];
  }
  EXPECT_EQ(Sql("select count(*) from t;"), "1");
}

// A write whose commit fails (a constraint checked only then) is a write
// error like one whose statement fails: nothing affected, nothing kept, and
// a pooled connection it happened on closed.
TEST_P(RouteDatabaseTest, FailedCommitIsAWriteError) {
  if (&server() != &kPostgres) GTEST_SKIP() << "MariaDB checks every constraint at once";
  Sql("drop table if exists d; create table d (id integer unique deferrable initially deferred);"
      " insert into d values (1);");
  Get("insert into d values (1)", "write");
  for (int poolSize : {0, 1}) {
    SCOPED_TRACE(poolSize);
    if (poolSize > 0) UsePool(poolSize);
    ExpectEmptyAnswerLogging("Database write error: ERROR:  duplicate key value");
    if (poolSize > 0) {
      EXPECT_EQ(Pool().OpenCount(), 0u);
    }
  }
  EXPECT_EQ(Sql("select count(*) from d;"), "1");
}

TEST_P(RouteDatabaseTest, PoolExhaustedAnswers503AfterTheWait) {
  UsePool(1, 1);
  const bool postgres = &server() == &kPostgres;
  route_.post.enabled = true;
  route_.post.sql = postgres ? "select pg_sleep(3) as s" : "select sleep(3) as s";
  route_.post.execute = "read";
  std::thread slow([this] {
    THTTPRequest request;
    request.Method = "POST";
    DispatchOn(*pool_, request);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Get("select 1 as one");
  TLogWatch log;
  const auto start = std::chrono::steady_clock::now();
  TAnswer answer = Dispatch();
  const auto waited = std::chrono::steady_clock::now() - start;
  slow.join();
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(answer.Body, kEmptyJson);
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  std::vector<std::string> messages = Messages(log.NewLines());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "DB pool timeout");
  EXPECT_EQ(Dispatch().StatusHeader(), "200 OK");  // free again
}

// Runs the test servers' control script ("stop-pg DIR", "start-mysql DIR", ...).
void ControlServer(const std::string& command) {
  const std::string script = std::string(TESK_SOURCE_DIR) + "/tests/support/dbservers.sh";
  const std::string line = script + " " + command + " '" + testing::TestDbDir() + "' >/dev/null";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// The server stops and comes back while Tesk keeps running: requests during
// the outage fail as connection errors, the first ones after it succeed.
TEST_P(RouteDatabaseTest, PoolRecoversWhenTheServerRestarts) {
  const std::string suffix = ServerSuffix();
  const std::string ok = PoolWithOneRowRead();
  ControlServer("stop" + suffix);
  TLogWatch log;
  TAnswer during = Dispatch();
  EXPECT_EQ(during.StatusHeader(), "500 OK");
  EXPECT_EQ(during.Body, kEmptyJson);
  std::vector<std::string> messages = Messages(log.NewLines());
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages[0].starts_with("DB connection error: ")) << messages[0];
  ControlServer("start" + suffix);
  EXPECT_EQ(Dispatch().Body, ok);
  EXPECT_EQ(Dispatch().Body, ok);
  EXPECT_LE(Pool().OpenCount(), 2u);
}

// A restart ends every pooled session while it is idle: the first requests
// afterwards, a read and a write, get a new connection and succeed.
TEST_P(RouteDatabaseTest, FirstRequestsAfterARestartSucceed) {
  const std::string suffix = ServerSuffix();
  const std::string ok = PoolWithOneRowRead();
  route_.post.enabled = true;
  route_.post.sql = "insert into t (id, name) values (2, 'b')";
  route_.post.execute = "write";
  route_.post.action.return_ = "json";
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    ControlServer("restart" + suffix);
    TLogWatch log;
    THTTPRequest request;
    request.Method = method;
    const std::string body = DispatchOn(*pool_, request).Body;
    EXPECT_EQ(body, method == std::string("GET") ? ok : "{\"Result\":[], \"Affected\": 1}\n");
    EXPECT_EQ(Messages(log.NewLines()), std::vector<std::string>{});
  }
  EXPECT_EQ(Sql("select count(*) from t;"), "2");
}

// Many requests at once, each with a connection of its own or from the pool:
// every answer is right, and every write is counted exactly once.
TEST_P(RouteDatabaseTest, ConcurrentRoutes) {
  Sql("insert into t values (0, 'zero');");
  for (int poolSize : {0, 3}) {
    SCOPED_TRACE(poolSize);
    if (poolSize > 0) UsePool(poolSize, 30);
    route_.post.enabled = true;
    route_.post.sql = "insert into t (id, name) values (:id, 'w')";
    route_.post.execute = "write";
    route_.post.fields = {{"id", "integer"}};
    route_.post.action.return_ = "json";
    Get("select name from t where id = 0");
    const int kThreads = 6;
    const int kRounds = 10;
    std::vector<std::string> wrong(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&, thread] {
        for (int round = 0; round < kRounds; ++round) {
          THTTPRequest request;
          const bool write = round % 2 == 1;
          request.Method = write ? "POST" : "GET";
          const int id = 1000 * (poolSize + 1) + thread * kRounds + round;
          request.ContentFields.Add("id", std::to_string(id));
          TDirectConnectionSource direct(config_.DB);
          const std::string expected =
              write ? "{\"Result\":[], \"Affected\": 1}\n"
                    : "{\"Result\":[{\"name\":\"zero\"}], \"Affected\": 0}\n";
          TAnswer answer = DispatchOn(Databases(direct), request);
          if (answer.Body != expected) wrong[thread] += answer.Body;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& text : wrong) EXPECT_EQ(text, "");
  }
  EXPECT_EQ(Sql("select count(*) from t where name = 'w';"), "60");
}

INSTANTIATE_TEST_SUITE_P(Servers, RouteDatabaseTest, ::testing::Values(&kPostgres, &kMariaDb),
                         [](const auto& Info) { return std::string(Info.param->Name); });

}  // namespace
}  // namespace tesk
