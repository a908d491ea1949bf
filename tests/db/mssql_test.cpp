// The SQL Server connector against the TDS test peer: parameters as data,
// transactions, counts, errors from the server and the library, and the
// routing of DB-Library's process-wide messages to the connection whose
// call raised them.
#include "db/mssql.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "support/closedport.h"
#include "support/tdspeer.h"

namespace tesk {
namespace {

using testing::TClosedPort;
using testing::TTdsPeer;

using TValues = std::vector<std::pair<std::string, TDbValue>>;
using TTable = std::vector<std::vector<std::string>>;  // rows of text forms

class MsSqlTest : public ::testing::Test {
 protected:
  // A failure here is reported by every test: GoogleTest would otherwise
  // count the tests as skipped.
  static void SetUpTestSuite() {
    try {
      peer_ = new TTdsPeer();
    } catch (const std::exception& error) {
      start_error_ = error.what();
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(peer_, nullptr) << start_error_; }

  static std::unique_ptr<TDbConnection> Connect() { return OpenConnection(peer_->Db()); }

  static int64_t Execute(TDbConnection& connection, const std::string& sql,
                         const TValues& values = {}) {
    TDbQuery query(connection, sql);
    for (const auto& [name, value] : values) query.SetParameter(name, value);
    return query.Execute();
  }

  // Every row of the statement's result, each value in its text form.
  static TTable Read(TDbConnection& connection, const std::string& sql,
                     const TValues& values = {}) {
    TDbQuery query(connection, sql);
    for (const auto& [name, value] : values) query.SetParameter(name, value);
    std::unique_ptr<TDbRows> rows = query.Open();
    TTable result;
    for (; !rows->Eof(); rows->Next()) {
      result.emplace_back();
      for (size_t i = 0; i < rows->Columns().size(); ++i) result.back().push_back(rows->Value(i));
    }
    return result;
  }

  // The text of the TDbError that run throws, or "<no error>".
  template <typename TRun>
  static std::string ErrorOf(TRun run) {
    try {
      run();
    } catch (const TDbError& error) {
      return error.what();
    }
    return "<no error>";
  }

  static TTdsPeer* peer_;
  static std::string start_error_;
};

TTdsPeer* MsSqlTest::peer_ = nullptr;
std::string MsSqlTest::start_error_;

// "host,port" as SQL Server's tools write it is read like "host:port".
TEST_F(MsSqlTest, HostWithCommaBeforeThePort) {
  TDBJson db = peer_->Db();
  db.host = "127.0.0.1," + std::to_string(peer_->Port());
  EXPECT_EQ(Read(*OpenConnection(db), "select 1 as one"), (TTable{{"1"}}));
}

// Text values that would end a quoted literal, start a comment or a new
// statement, or claim to be a literal themselves are stored as they are.
TEST_F(MsSqlTest, TextParametersArriveAsData) {
  const std::string longText = std::string(5000, 'x') + "\xE2\x98\x83 \xC3\xA9" + "'--;";
  const std::vector<std::string> texts = {
      "O'Brien",
      "'; drop table notes; --",
      "N'x' + N'y'",
      "a -- comment",
      "/* not a comment */",
      "one; two",
      "@P1",
      ":name",
      "",
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x98\x83",
      longText,
  };
  std::unique_ptr<TDbConnection> connection = Connect();
  Execute(*connection, "create table notes (id int, body nvarchar(max))");
  for (size_t i = 0; i < texts.size(); ++i) {
    Execute(
        *connection, "insert into notes (id, body) values (:id, :body)",
        {{"id", TDbValue::OfInt32(static_cast<int32_t>(i))}, {"body", TDbValue::OfText(texts[i])}});
  }
  auto rows =
      Read(*connection, "select id, coalesce(body, N'<null>') as body from notes order by id");
  ASSERT_EQ(rows.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(rows[i][1], texts[i]) << "text " << i;
  }
  EXPECT_EQ(Read(*connection, "select count(*) as n from notes"),
            (TTable{{std::to_string(texts.size())}}));
}

TEST_F(MsSqlTest, IntegerBooleanAndNullParameters) {
  std::unique_ptr<TDbConnection> connection = Connect();
  Execute(*connection, "create table flags (n int, b bit, t nvarchar(10))");
  Execute(*connection, "insert into flags (n, b, t) values (:n, :b, :t)",
          {{"n", TDbValue::OfInt32(-2147483647 - 1)}, {"b", TDbValue::OfBoolean(true)}});
  Execute(*connection, "insert into flags (n, b, t) values (:n, :b, :t)",
          {{"n", TDbValue::OfInt32(-1)},
           {"b", TDbValue::OfBoolean(false)},
           {"t", TDbValue::OfText("")}});
  EXPECT_EQ(Read(*connection, "select n, b, coalesce(t, N'<null>') as t from flags order by n"),
            (TTable{{"-2147483648", "True", "<null>"}, {"-1", "False", ""}}));
}

// One name is one parameter however often it is written; an unnamed "?"
// can receive no value and is NULL.
TEST_F(MsSqlTest, RepeatedAndUnnamedPlaceholders) {
  std::unique_ptr<TDbConnection> connection = Connect();
  EXPECT_EQ(Read(*connection, "select :a as x, :A as y, coalesce(?, N'null') as z",
                 {{"a", TDbValue::OfText("same")}}),
            (TTable{{"same", "same", "null"}}));
}

TEST_F(MsSqlTest, ExecuteCountsAffectedRows) {
  std::unique_ptr<TDbConnection> connection = Connect();
  Execute(*connection, "create table counted (n int)");
  EXPECT_EQ(Execute(*connection, "insert into counted (n) values (1), (2), (3)"), 3);
  EXPECT_EQ(Execute(*connection, "update counted set n = n + 1 where n > :min",
                    {{"min", TDbValue::OfInt32(1)}}),
            2);
  // Of several statements, the last one's count: 1, 3 and 0 are left, the
  // update changes one row and the delete three.
  EXPECT_EQ(Execute(*connection,
                    "update counted set n = 0 where n = 4; delete from counted where n <= 3"),
            3);
  EXPECT_EQ(Execute(*connection, "create table uncounted (n int)"), 0);
}

// Open reads the first result set; statements before it pass, later ones
// still run.
TEST_F(MsSqlTest, OpenReadsTheFirstResultSet) {
  std::unique_ptr<TDbConnection> connection = Connect();
  Execute(*connection, "create table sets (n int)");
  EXPECT_EQ(
      Read(*connection,
           "insert into sets (n) values (7); select n from sets; insert into sets values (8)"),
      (TTable{{"7"}}));
  EXPECT_EQ(Read(*connection, "select count(*) as n from sets"), (TTable{{"2"}}));
  TDbQuery nothing(*connection, "insert into sets (n) values (9)");
  std::unique_ptr<TDbRows> rows = nothing.Open();
  EXPECT_TRUE(rows->Eof());
  EXPECT_TRUE(rows->Columns().empty());
}

// Rows dropped before their end leave the connection usable.
TEST_F(MsSqlTest, RowsLeftUnreadAreCancelled) {
  std::unique_ptr<TDbConnection> connection = Connect();
  Execute(*connection, "create table many (n int)");
  Execute(*connection, "insert into many (n) values (1), (2), (3)");
  {
    TDbQuery query(*connection, "select n from many order by n");
    std::unique_ptr<TDbRows> rows = query.Open();
    EXPECT_EQ(rows->Value(0), "1");
  }
  EXPECT_EQ(Read(*connection, "select count(*) as n from many"), (TTable{{"3"}}));
}

TEST_F(MsSqlTest, CommitKeepsWhatRollbackDiscards) {
  std::unique_ptr<TDbConnection> writer = Connect();
  Execute(*writer, "create table ledger (n int)");
  writer->StartTransaction();
  Execute(*writer, "insert into ledger (n) values (1)");
  writer->Commit();
  writer->StartTransaction();
  Execute(*writer, "insert into ledger (n) values (2)");
  writer->Rollback();
  EXPECT_EQ(Read(*Connect(), "select n from ledger"), (TTable{{"1"}}));
}

// The peer, like SQL Server, refuses a ROLLBACK outside a transaction; the
// connector sends none then.
TEST_F(MsSqlTest, RollbackWithoutTransactionSendsNothing) {
  std::unique_ptr<TDbConnection> connection = Connect();
  EXPECT_EQ(ErrorOf([&] { connection->Rollback(); }), "<no error>");
  connection->StartTransaction();
  connection->Commit();
  EXPECT_EQ(ErrorOf([&] { connection->Rollback(); }), "<no error>");
  EXPECT_EQ(ErrorOf([&] { connection->Commit(); }),
            "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.");
}

// Disconnecting ends an open transaction without keeping its work.
TEST_F(MsSqlTest, DisconnectRollsBack) {
  Execute(*Connect(), "create table dropped (n int)");
  {
    std::unique_ptr<TDbConnection> connection = Connect();
    connection->StartTransaction();
    Execute(*connection, "insert into dropped (n) values (1)");
  }
  EXPECT_TRUE(Read(*Connect(), "select n from dropped").empty());
}

TEST_F(MsSqlTest, ResetSessionStartsANewSession) {
  std::unique_ptr<TDbConnection> connection = Connect();
  const auto before = Read(*connection, "select @@SPID");
  connection->ResetSession();
  const auto after = Read(*connection, "select @@SPID");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
}

TEST_F(MsSqlTest, ServerErrorsCarryTheServerMessage) {
  std::unique_ptr<TDbConnection> connection = Connect();
  EXPECT_EQ(ErrorOf([&] { Read(*connection, "select * from missing_table"); }),
            "Invalid object name 'missing_table'.");
  EXPECT_EQ(ErrorOf([&] { Execute(*connection, "update missing_table set n = 1"); }),
            "Invalid object name 'missing_table'.");
  // The connection stays usable after a statement error.
  EXPECT_EQ(Read(*connection, "select 2 as two"), (TTable{{"2"}}));
}

TEST_F(MsSqlTest, LoginErrors) {
  TDBJson wrongPassword = peer_->Db();
  wrongPassword.password = "wrong";
  EXPECT_EQ(ErrorOf([&] { OpenConnection(wrongPassword); }), "Login failed for user 'tesk'.");

  TDBJson unknownDatabase = peer_->Db();
  unknownDatabase.database = "elsewhere";
  EXPECT_EQ(ErrorOf([&] { OpenConnection(unknownDatabase); }),
            "Cannot open database \"elsewhere\" requested by the login. The login failed.");
}

TEST_F(MsSqlTest, UnreachableServer) {
  TClosedPort closed;
  TDBJson db = peer_->Db();
  db.host = "127.0.0.1:" + std::to_string(closed.Port());
  EXPECT_EQ(ErrorOf([&] { OpenConnection(db); }),
            "Unable to connect: Adaptive Server is unavailable or does not exist (127.0.0.1) "
            "(Connection refused)");
}

// DB-Library's handlers are process-wide; each thread's connection must get
// its own errors, never another's.
TEST_F(MsSqlTest, ConcurrentConnectionsGetTheirOwnErrors) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string table = "missing_" + std::to_string(t);
      const std::string expected = "Invalid object name '" + table + "'.";
      TDBJson refused = peer_->Db();
      refused.user = "user" + std::to_string(t);
      const std::string refusedText = "Login failed for user 'user" + std::to_string(t) + "'.";
      std::unique_ptr<TDbConnection> connection = Connect();
      for (int round = 0; round < kRounds; ++round) {
        if (ErrorOf([&] { Read(*connection, "select * from " + table); }) != expected) ++wrong;
        if (ErrorOf([&] { OpenConnection(refused); }) != refusedText) ++wrong;
        if (ErrorOf([&] { Read(*connection, "select 1 as one"); }) != "<no error>") ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tesk
