// Route statements on SQL Server, through DispatchRoute and the "mssql"
// connector against the TDS test peer: the JSON document and text forms of
// SQL Server's types, writes committed, reads rolled back, every escape
// type, values that look like SQL arriving as data, and the error lines and
// statuses, also for routes running at the same time.
//
// Writes the log: run inside tests/support/isolated.sh.
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/closedport.h"
#include "support/logwatch.h"
#include "support/strictjson.h"
#include "support/stringsink.h"
#include "support/tdspeer.h"
#include "support/tempdir.h"

#include "db/connection.h"
#include "http/session.h"
#include "routes/dispatch.h"

namespace tesk {
namespace {

using testing::TClosedPort;
using testing::TLogWatch;
using testing::TStringSink;
using testing::TTdsPeer;
using testing::TTempDir;

using TQuery = std::vector<std::pair<std::string, std::string>>;

// Expected body for an empty result: no rows and nothing affected. A read of an insert, which
// gives no rows, and a failing read or write both answer with exactly this text.
constexpr const char* kEmptyDocument = "{\"Result\":[], \"Affected\": 0}\n";

// The tables the routes use, made once for the test program.
constexpr const char* kSchema[] = {
    "create table types (id int, i int, bi bigint, si smallint, ti tinyint, b bit, r real, "
    "f float, d decimal(10,2), nm numeric(12,4), m money, sm smallmoney, dt date, tm time(0), "
    "dtm datetime, sdt smalldatetime, dt2 datetime2, c char(5), vc varchar(10), "
    "nvc nvarchar(20), vb varbinary(8))",
    "insert into types values (1, 2147483647, -9223372036854775807, -32768, 255, 1, 1.1, 0.1, "
    "12345.6, -3.5, 12.3456, 1.5, '2024-03-05', '14:07:09', '2024-03-05 14:07:09', "
    "'2024-03-05 00:00:00', '2024-12-31 23:59:59', 'ab', 'abc', N'Gr\xC3\xBC\xC3\x9F"
    "e \xE2\x98\x83', 0x41004243)",
    "insert into types values (2, -1, 0, 0, 0, 0, -2.5, 1E20, 0, 0.0001, -1234567.89, -0.0001, "
    "'1999-01-02', '00:00:00', '1999-01-02 00:00:00', '1999-01-02 03:04:00', "
    "'2000-02-29 00:00:00', '', '', N'x', 0x)",
    "insert into types (id) values (3)",
    "create table stock (kind nvarchar(10), qty int)",
    "insert into stock values ('a', 1), ('a', 2), ('a', 3), ('b', 4)",
    "create table escaped (label nvarchar(40), s nvarchar(100), i int, b bit)",
    "create table notes (body nvarchar(max))",
};

// A sent answer: the status line, the Status header and the body.
struct TAnswer {
  // First line of the head, e.g. "HTTP/1.1 500 Internal Server Error". It can disagree with
  // Status: a connection error gives this status line with a Status header of "500 OK".
  std::string StatusLine;
  // Value of the Status header, or empty if the head has none.
  std::string Status;
  // Everything after the blank line that ends the head.
  std::string Body;
};

// Splits raw response text at the first blank line. If there is no blank line, every field stays
// empty, so the test's comparisons fail rather than read past the text.
TAnswer SplitAnswer(const std::string& wire) {
  TAnswer answer;
  const size_t end = wire.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  // The head keeps the CRLF that ends its last header. This way the search for the Status line's
  // end always finds a CRLF, even when Status is the last header.
  const std::string head = wire.substr(0, end + 2);
  answer.StatusLine = head.substr(0, head.find("\r\n"));
  // The leading CRLF means only a header at the start of a line matches, never the status line
  // itself.
  const size_t status = head.find("\r\nStatus: ");
  if (status != std::string::npos) {
    // Ten characters skip "\r\nStatus: ", and the search for the end starts past the leading CRLF.
    // For example, "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\n" gives "200 OK".
    answer.Status = head.substr(status + 10, head.find("\r\n", status + 2) - status - 10);
  }
  // Four characters skip the "\r\n\r\n" itself.
  answer.Body = wire.substr(end + 4);
  return answer;
}

// The message part of each log line.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  // Keeps the text after the last tab. A line with no tab gives rfind npos, and npos + 1 wraps to
  // 0, so the whole line is kept.
  for (const std::string& line : lines) messages.push_back(line.substr(line.rfind('\t') + 1));
  return messages;
}

// Builds an enabled method answering JSON. Each field pairs a placeholder name with an escape type
// such as "string" or "integer".
TMethodJson Method(const std::string& sql, const std::string& execute,
                   std::vector<TFieldJson> fields = {}) {
  TMethodJson method;
  method.enabled = true;
  method.sql = sql;
  method.execute = execute;
  method.fields = std::move(fields);
  method.action.return_ = "json";
  return method;
}

// Every test shares one TDS peer and one set of tables for the whole program. Writes therefore
// stay for later tests, and several expected values rely on each test writing its own rows only
// once.
class MsSqlRouteTest : public ::testing::Test {
 protected:
  // A failure here is reported by every test: GoogleTest would otherwise
  // count the tests as skipped.
  static void SetUpTestSuite() {
    try {
      // The peer is made before the connection because its Db() settings are what OpenConnection
      // uses.
      peer_ = new TTdsPeer();
      std::unique_ptr<TDbConnection> connection = OpenConnection(peer_->Db());
      // Statements run in kSchema order, since each insert needs its create table before it.
      for (const char* sql : kSchema) TDbQuery(*connection, sql).Execute();
    } catch (const std::exception& error) {
      // Any setup failure is kept here instead of thrown; SetUp then fails every test with this
      // text.
      setup_error_ = error.what();
    }
  }
  static void TearDownTestSuite() {
    // Runs after the last test, so the shared peer outlives every test that uses it.
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    // ASSERT ends the test here, so no test runs against a peer or schema that failed to set up.
    ASSERT_EQ(setup_error_, "");
    config_.DB = peer_->Db();
    // Session and public directories live under a per-test temporary directory, so no session file
    // survives between tests.
    config_.SessionPath = temp_ / "sessions";
    config_.PublicPath = temp_ / "public/";
  }

  // Runs method as the GET method of a route, with the query fields and URL
  // variables given.
  TAnswer Get(const TMethodJson& method, const TQuery& query = {},
              const TRequestVars* requestVars = nullptr) const {
    return Dispatch(config_, method, query, requestVars);
  }

  // Static, so the concurrent threads and the connection-error cases can dispatch with their own
  // changed copy of the config.
  static TAnswer Dispatch(const TConfigJson& config, const TMethodJson& method,
                          const TQuery& query = {}, const TRequestVars* requestVars = nullptr) {
    TRouteJson route;
    // The route has only its GET method set, and the request is a GET to match.
    route.get = method;
    THTTPRequest request;
    request.Method = "GET";
    request.URL = "/route";
    for (const auto& [name, value] : query) request.QueryFields.Add(name, value);
    TStringSink sink;
    THTTPResponse response(&sink);
    // Opens its connections from config.DB on each call. Every dispatch therefore gets a
    // connection of its own, and a spoiled DB setting affects only that dispatch.
    TDirectConnectionSource databases(config.DB);
    const TDispatchContext context{config, config.PublicPath, databases};
    TFileSessionStore store(config);
    // All dispatches share the fixed session id, so they read and write the same session file
    // under SessionPath.
    TRequestSession session{
        kSessionId, TSessionFile(SessionFilePath(config.SessionPath, kSessionId)), true, &store};
    DispatchRoute(context, request, response, session, CompileRoute(route).Plan, requestVars);
    return SplitAnswer(sink.Text());
  }

  // The JSON body of a read of sql.
  TAnswer Read(const std::string& sql) const { return Get(Method(sql, "read")); }

  // One fixed id of 32 hexadecimal characters, used for every request.
  static constexpr const char* kSessionId = "0123456789abcdef0123456789abcdef";
  static TTdsPeer* peer_;
  static std::string setup_error_;
  TTempDir temp_;
  TConfigJson config_;
};

TTdsPeer* MsSqlRouteTest::peer_ = nullptr;
std::string MsSqlRouteTest::setup_error_;

// Text forms differ by type. Dates show as day-month-two-digit-year without leading zeros, and the
// time is dropped when it is midnight (row 2's dtm). Bits show as True/False and char keeps its
// padding. Binary bytes appear as characters, with the zero byte escaped. NULL becomes an empty
// string.
TEST_F(MsSqlRouteTest, TypesAndTheirTextForms) {
  TLogWatch log;
  TAnswer answer = Read("select * from types order by id");
  EXPECT_EQ(answer.Status, "200 OK");
  EXPECT_EQ(
      answer.Body,
      "{\"Result\":["
      "{\"id\":\"1\",\"i\":\"2147483647\",\"bi\":\"-9223372036854775807\",\"si\":\"-32768\","
      "\"ti\":\"255\",\"b\":\"True\",\"r\":\"1.1\",\"f\":\"0.1\",\"d\":\"12345.60\","
      "\"nm\":\"-3.5000\",\"m\":\"12.3456\",\"sm\":\"1.5\",\"dt\":\"5-3-24\","
      "\"tm\":\"14:07:09\",\"dtm\":\"5-3-24 14:07:09\",\"sdt\":\"5-3-24\","
      "\"dt2\":\"31-12-24 23:59:59\",\"c\":\"ab   \",\"vc\":\"abc\","
      "\"nvc\":\"Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x98\x83\",\"vb\":\"A\\u0000BC\"},"
      "{\"id\":\"2\",\"i\":\"-1\",\"bi\":\"0\",\"si\":\"0\",\"ti\":\"0\",\"b\":\"False\","
      "\"r\":\"-2.5\",\"f\":\"1E20\",\"d\":\"0.00\",\"nm\":\"0.0001\",\"m\":\"-1234567.89\","
      "\"sm\":\"-0.0001\",\"dt\":\"2-1-99\",\"tm\":\"00:00:00\",\"dtm\":\"2-1-99\","
      "\"sdt\":\"2-1-99 03:04:00\",\"dt2\":\"29-2-00\",\"c\":\"     \",\"vc\":\"\","
      "\"nvc\":\"x\",\"vb\":\"\"},"
      "{\"id\":\"3\",\"i\":\"\",\"bi\":\"\",\"si\":\"\",\"ti\":\"\",\"b\":\"\",\"r\":\"\","
      "\"f\":\"\",\"d\":\"\",\"nm\":\"\",\"m\":\"\",\"sm\":\"\",\"dt\":\"\",\"tm\":\"\","
      "\"dtm\":\"\",\"sdt\":\"\",\"dt2\":\"\",\"c\":\"\",\"vc\":\"\",\"nvc\":\"\",\"vb\":\"\"}"
      "], \"Affected\": 0}\n");
  // Reading every type must log nothing.
  EXPECT_TRUE(log.NewLines().empty());
}

// With native types, numbers are unquoted and decimal and money keep their scale: sm reads
// "1.5000" here but "1.5" as text. Dates and times use ISO form with a T. Binary is Base64 and
// NULL is null.
TEST_F(MsSqlRouteTest, TypesAndTheirNativeForms) {
  TMethodJson method = Method("select * from types order by id", "read");
  method.action.types = "native";
  TAnswer answer = Get(method);
  EXPECT_EQ(answer.Status, "200 OK");
  EXPECT_EQ(answer.Body,
            "{\"Result\":["
            "{\"id\":1,\"i\":2147483647,\"bi\":-9223372036854775807,\"si\":-32768,"
            "\"ti\":255,\"b\":true,\"r\":1.1,\"f\":0.1,\"d\":12345.60,\"nm\":-3.5000,"
            "\"m\":12.3456,\"sm\":1.5000,\"dt\":\"2024-03-05\",\"tm\":\"14:07:09\","
            "\"dtm\":\"2024-03-05T14:07:09\",\"sdt\":\"2024-03-05T00:00:00\","
            "\"dt2\":\"2024-12-31T23:59:59\",\"c\":\"ab   \",\"vc\":\"abc\","
            "\"nvc\":\"Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x98\x83\",\"vb\":\"QQBCQw==\"},"
            "{\"id\":2,\"i\":-1,\"bi\":0,\"si\":0,\"ti\":0,\"b\":false,\"r\":-2.5,"
            "\"f\":1e+20,\"d\":0.00,\"nm\":0.0001,\"m\":-1234567.8900,\"sm\":-0.0001,"
            "\"dt\":\"1999-01-02\",\"tm\":\"00:00:00\",\"dtm\":\"1999-01-02T00:00:00\","
            "\"sdt\":\"1999-01-02T03:04:00\",\"dt2\":\"2000-02-29T00:00:00\",\"c\":\"     \","
            "\"vc\":\"\",\"nvc\":\"x\",\"vb\":\"\"},"
            "{\"id\":3,\"i\":null,\"bi\":null,\"si\":null,\"ti\":null,\"b\":null,\"r\":null,"
            "\"f\":null,\"d\":null,\"nm\":null,\"m\":null,\"sm\":null,\"dt\":null,\"tm\":null,"
            "\"dtm\":null,\"sdt\":null,\"dt2\":null,\"c\":null,\"vc\":null,\"nvc\":null,"
            "\"vb\":null}"
            "], \"Affected\": 0}\n");
  // Checks that the native document parses as strict JSON, beyond matching the text above.
  EXPECT_NO_THROW(testing::StrictJsonRows(answer.Body));
}

// Adds 10 to each of the three 'a' rows, so Affected is 3. The later sum is (1+2+3) + 3·10 = 36,
// which holds only if nothing else in the program writes to stock.
TEST_F(MsSqlRouteTest, WriteIsCommittedWithItsCount) {
  TMethodJson write = Method("update stock set qty = qty + :n where kind = :kind", "write",
                             {{"n", "integer"}, {"kind", "string"}});
  TAnswer answer = Get(write, {{"n", "10"}, {"kind", "a"}});
  EXPECT_EQ(answer.Status, "200 OK");
  EXPECT_EQ(answer.Body, "{\"Result\":[], \"Affected\": 3}\n");
  EXPECT_EQ(Read("select sum(qty) as total from stock where kind = 'a'").Body,
            "{\"Result\":[{\"total\":\"36\"}], \"Affected\": 0}\n");
}

// A read runs in a transaction that is never committed.
TEST_F(MsSqlRouteTest, ReadIsRolledBack) {
  // An insert run as a read has no result set, so the answer is the empty document with Affected
  // 0.
  TAnswer answer = Read("insert into stock (kind, qty) values ('tmp', 1)");
  EXPECT_EQ(answer.Status, "200 OK");
  EXPECT_EQ(answer.Body, kEmptyDocument);
  // A separate dispatch on its own connection sees no 'tmp' row, so the read's insert was not
  // kept.
  EXPECT_EQ(Read("select count(*) as n from stock where kind = 'tmp'").Body,
            "{\"Result\":[{\"n\":\"0\"}], \"Affected\": 0}\n");
}

struct TEscapeCase {
  const char* Escape;
  const char* Column;  // where the bound value is stored: s, i or b
  const char* Value;   // the request field's text
  const char* Stored;  // the column's text form afterwards
};

// Integer binding reads a hex prefix ("0x1F" → 31) and turns text it cannot read, such as "12abc"
// or "", into -1. For "bool", only "TRUE" of the two values shown becomes True. For "boolean",
// "2.5" becomes True and "0" False.
const TEscapeCase kEscapeCases[] = {
    {"string", "s", "O'Brien", "O'Brien"},
    {"md5", "s", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "s", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"integer", "i", "42", "42"},
    {"integer", "i", "12abc", "-1"},
    {"integer", "i", "0x1F", "31"},
    {"integer", "i", "-2147483648", "-2147483648"},
    {"integer", "i", "", "-1"},
    {"bool", "b", "TRUE", "True"},
    {"bool", "b", "yes", "False"},
    {"boolean", "b", "2.5", "True"},
    {"boolean", "b", "0", "False"},
};

TEST_F(MsSqlRouteTest, EveryEscapeType) {
  // Labels "1" to "12", one per case. Each case writes and reads back its own row of the shared
  // escaped table.
  int row = 0;
  for (const TEscapeCase& c : kEscapeCases) {
    const std::string label = std::to_string(++row);
    SCOPED_TRACE(std::string(c.Escape) + " \"" + c.Value + "\"");
    TMethodJson write =
        Method(std::string("insert into escaped (label, ") + c.Column + ") values (:label, :v)",
               "write", {{"label", "string"}, {"v", c.Escape}});
    EXPECT_EQ(Get(write, {{"label", label}, {"v", c.Value}}).Body,
              "{\"Result\":[], \"Affected\": 1}\n");
    TMethodJson read =
        Method(std::string("select ") + c.Column + " from escaped where label = :label", "read",
               {{"label", "string"}});
    // The read runs as text form, so the bit column comes back as "True"/"False" and the integer
    // as its digits.
    EXPECT_EQ(Get(read, {{"label", label}}).Body, std::string("{\"Result\":[{\"") + c.Column +
                                                      "\":\"" + c.Stored +
                                                      "\"}], \"Affected\": 0}\n");
  }
}

// Values that would end a literal, claim to be one, start a comment or a
// new statement are stored and found as they are, from a request field and
// from a URL variable; nothing else changes.
TEST_F(MsSqlRouteTest, ValuesThatLookLikeSqlArriveAsData) {
  const std::vector<std::string> values = {
      "x'; delete from stock; --", "N'abc'", "a -- b", "a /* b", "a; delete from stock", "''",
  };
  // Snapshot of stock. Statements hidden in a value must leave it exactly as it was.
  const std::string stockBefore = Read("select kind, qty from stock order by kind, qty").Body;
  TMethodJson fromField =
      Method("insert into notes (body) values (:body)", "write", {{"body", "string"}});
  // The _request_ prefix takes the value from the URL variable "body" set below, not from a query
  // field.
  TMethodJson fromUrl = Method("insert into notes (body) values (:_request_body)", "write",
                               {{"_request_body", "string"}});
  TMethodJson count =
      Method("select count(*) as n from notes where body = :body", "read", {{"body", "string"}});
  // Each value is stored twice, once from a field and once from a URL variable. The count is
  // therefore 2, which relies on the values being distinct and notes starting empty.
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Get(fromField, {{"body", value}}).Body, "{\"Result\":[], \"Affected\": 1}\n");
    TRequestVars vars;
    vars.Put("body", value);
    EXPECT_EQ(Get(fromUrl, {}, &vars).Body, "{\"Result\":[], \"Affected\": 1}\n");
    EXPECT_EQ(Get(count, {{"body", value}}).Body,
              "{\"Result\":[{\"n\":\"2\"}], \"Affected\": 0}\n");
  }
  EXPECT_EQ(Read("select kind, qty from stock order by kind, qty").Body, stockBefore);
}

// Unlike connection failures, a statement error still answers 200 with the empty document and only
// logs the driver's message.
TEST_F(MsSqlRouteTest, StatementErrors) {
  TLogWatch log;
  TAnswer read = Read("select * from missing_table");
  EXPECT_EQ(read.Status, "200 OK");
  EXPECT_EQ(read.Body, kEmptyDocument);
  TAnswer write = Get(Method("update missing_table set n = 1", "write"));
  EXPECT_EQ(write.Status, "200 OK");
  EXPECT_EQ(write.Body, kEmptyDocument);
  // Read and write errors carry different prefixes, logged in dispatch order.
  EXPECT_EQ(Messages(log.NewLines()),
            (std::vector<std::string>{
                "Database read error: Invalid object name 'missing_table'.",
                "Database write error: Invalid object name 'missing_table'.",
            }));
}

struct TConnectionCase {
  const char* Name;
  // Changes one DB setting of a copied config. The closed port is used only by the
  // unreachable-host case.
  void (*Spoil)(TDBJson& db, int closedPort);
  const char* Error;
};

const TConnectionCase kConnectionCases[] = {
    {"refused login", [](TDBJson& db, int) { db.password = "wrong"; },
     "Login failed for user 'tesk'."},
    {"unknown database", [](TDBJson& db, int) { db.database = "other"; },
     "Cannot open database \"other\" requested by the login. The login failed."},
    {"unreachable host",
     [](TDBJson& db, int closedPort) { db.host = "127.0.0.1:" + std::to_string(closedPort); },
     "Unable to connect: Adaptive Server is unavailable or does not exist (127.0.0.1) "
     "(Connection refused)"},
};

TEST_F(MsSqlRouteTest, ConnectionErrorsAnswer500) {
  // Provides a local port with nothing listening, so the connection is refused rather than timing
  // out.
  TClosedPort closed;
  for (const TConnectionCase& c : kConnectionCases) {
    SCOPED_TRACE(c.Name);
    // A copy, so the fixture's good settings stay for the next case.
    TConfigJson config = config_;
    c.Spoil(config.DB, closed.Port());
    TLogWatch log;
    TAnswer answer = Dispatch(config, Method("select 1 as one", "read"));
    EXPECT_EQ(answer.StatusLine, "HTTP/1.1 500 Internal Server Error");
    // The Status header keeps "OK" even though the status line says 500.
    EXPECT_EQ(answer.Status, "500 OK");
    EXPECT_EQ(answer.Body, kEmptyDocument);
    const std::vector<std::string> messages = Messages(log.NewLines());
    // Further log lines may follow; only the first, the connection error, is checked.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], std::string("DB connection error: ") + c.Error);
  }
}

// DB-Library's handlers are process-wide: routes running at the same time
// must each log their own errors, never another's.
TEST_F(MsSqlRouteTest, ConcurrentRoutesReportTheirOwnErrors) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  TLogWatch log;
  std::vector<std::thread> threads;
  std::vector<std::string> statuses(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own statuses[t], so the shared vector needs no lock. The threads
    // read config_ only by copying it.
    threads.emplace_back([&, t] {
      TConfigJson config = config_;
      // Odd threads log in with a user the peer does not know.
      if (t % 2 == 1) config.DB.user = "user" + std::to_string(t);
      // A missing table named per thread lets each thread's error message show which thread it
      // came from.
      const TMethodJson method = Method("select * from missing_" + std::to_string(t), "read");
      for (int round = 0; round < kRounds; ++round) {
        // Keeps the first three characters of the Status header. After ten rounds this gives,
        // e.g., "200 200 … 200 " with a trailing space, matched by the strings built below.
        statuses[t] += Dispatch(config, method).Status.substr(0, 3) + " ";
      }
    });
  }
  // All threads finish before the log is read, so every line is counted.
  for (std::thread& thread : threads) thread.join();

  std::map<std::string, int> counts;
  // Counts identical messages, so an error logged twice or by the wrong thread changes a count.
  for (const std::string& message : Messages(log.NewLines())) ++counts[message];
  std::map<std::string, int> expected;
  std::string okStatuses, failedStatuses;
  for (int round = 0; round < kRounds; ++round) {
    okStatuses += "200 ";
    failedStatuses += "500 ";
  }
  for (int t = 0; t < kThreads; ++t) {
    const std::string n = std::to_string(t);
    if (t % 2 == 1) {
      expected["DB connection error: Login failed for user 'user" + n + "'."] = kRounds;
      // Every odd thread logs this same text, so the counts add up. With four threads, threads 1
      // and 3 give 2 · 10 = 20.
      expected["Database read error: No statement is prepared: the database is not connected"] +=
          kRounds;
      EXPECT_EQ(statuses[t], failedStatuses) << "thread " << t;
    } else {
      expected["Database read error: Invalid object name 'missing_" + n + "'."] = kRounds;
      EXPECT_EQ(statuses[t], okStatuses) << "thread " << t;
    }
  }
  // An exact map match means no thread's message went missing, was repeated, or named another
  // thread's table or user.
  EXPECT_EQ(counts, expected);
}

}  // namespace
}  // namespace tesk
