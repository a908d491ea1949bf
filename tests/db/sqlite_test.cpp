// The SQLite connector on real database files: text forms by storage class,
// native parameters, the missing file, write-ahead logging, waiting for a
// lock, transactions and the session reset.
#include "db/sqlite.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "support/sqlitefile.h"
#include "support/tempdir.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::ExecSqlite;
using testing::QuerySqlite;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "test.db";
    ExecSqlite(path_,
               "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL);"
               "INSERT INTO t (name, score) VALUES ('a', 1.5), ('b', 2), ('c', NULL);");
  }

  std::unique_ptr<TDbConnection> Connect() {
    TDBJson db;
    db.driver = "sqlite";
    db.database = path_;
    return OpenConnection(db);
  }

  // Every row of sql run through the connector, values joined by "|" and
  // rows by ";".
  static std::string ReadAll(TDbConnection& connection, const std::string& sql,
                             const std::vector<std::pair<std::string, TDbValue>>& values = {}) {
    TDbQuery query(connection, sql);
    for (const auto& [name, value] : values) query.SetParameter(name, value);
    std::unique_ptr<TDbRows> rows = query.Open();
    std::string text;
    for (bool first = true; !rows->Eof(); rows->Next(), first = false) {
      if (!first) text += ';';
      for (size_t i = 0; i < rows->Columns().size(); ++i) text += (i ? "|" : "") + rows->Value(i);
    }
    return text;
  }

  testing::TTempDir dir_;
  std::string path_;
};

TEST_F(SqliteTest, DriverWordSelectsTheConnectorExactlyAsWritten) {
  EXPECT_NE(Connect(), nullptr);
  TDBJson db;
  db.driver = "SQLite";
  db.database = path_;
  EXPECT_THROW(OpenConnection(db), TDbError);
}

// One row per storage class; real numbers take the servers' general format.
TEST_F(SqliteTest, TextFormsByStorageClass) {
  struct TCase {
    const char* Expression;
    std::string Text;
  } cases[] = {
      {"42", "42"},
      {"-7", "-7"},
      {"9223372036854775807", "9223372036854775807"},
      {"1.5", "1.5"},
      {"100.0", "100"},
      {"1e20", "1E20"},
      {"0.1", "0.1"},
      {"-2.5e-7", "-2.5E-7"},
      {"1.0 / 3", "0.333333333333333"},
      {"'text with \"quotes\"'", "text with \"quotes\""},
      {"'h\xc3\xa9llo'", "h\xc3\xa9llo"},
      {"x'00ff41'", std::string("\0\xff"
                                "A",
                                3)},
      {"x''", ""},
      {"NULL", ""},
      {"'2024-03-05'", "2024-03-05"},  // dates are stored as text and stay so
      {"1 = 1", "1"},                  // booleans are integers
  };
  auto connection = Connect();
  for (const TCase& c : cases) {
    TDbQuery query(*connection, std::string("SELECT ") + c.Expression + " AS v");
    auto rows = query.Open();
    ASSERT_FALSE(rows->Eof()) << c.Expression;
    EXPECT_EQ(rows->Value(0), c.Text) << c.Expression;
  }
}

TEST_F(SqliteTest, ColumnsAndRowsInOrder) {
  auto connection = Connect();
  TDbQuery query(*connection, "SELECT id, name, score FROM t ORDER BY id");
  auto rows = query.Open();
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"id", "name", "score"}));
  EXPECT_EQ(ReadAll(*connection, "SELECT id, name, score FROM t ORDER BY id"),
            "1|a|1.5;2|b|2;3|c|");
  EXPECT_EQ(ReadAll(*connection, "SELECT * FROM t WHERE id > 9"), "");
}

TEST_F(SqliteTest, DuplicateColumnNamesAreRefused) {
  auto connection = Connect();
  TDbQuery query(*connection, "SELECT 1 AS a, 2 AS A");
  EXPECT_THROW(query.Open(), TDbError);
}

// Values travel apart from the statement text, typed as bound; a name used
// twice is one parameter; an unbound parameter is NULL.
TEST_F(SqliteTest, NativeParameters) {
  auto connection = Connect();
  EXPECT_EQ(ReadAll(*connection,
                    "SELECT :a || :A, typeof(:n), :n + 1, :b, typeof(:b), :t, typeof(:unset)",
                    {{"a", TDbValue::OfText("x'y")},
                     {"n", TDbValue::OfInt32(41)},
                     {"b", TDbValue::OfBoolean(true)},
                     {"t", TDbValue::OfText("1; DROP TABLE t; --")}}),
            "x'yx'y|integer|42|1|integer|1; DROP TABLE t; --|null");
  EXPECT_EQ(ReadAll(*connection, "SELECT name FROM t WHERE name = :name",
                    {{"name", TDbValue::OfText("a' OR '1'='1")}}),
            "");
  EXPECT_EQ(QuerySqlite(path_, "SELECT count(*) FROM t"), "3");
  // A colon inside quotes is no placeholder.
  EXPECT_EQ(ReadAll(*connection, "SELECT ':x', 5, :y", {{"y", TDbValue::OfInt32(1)}}), ":x|5|1");
  TDbQuery query(*connection, "SELECT :p");
  EXPECT_THROW(query.SetParameter("q", TDbValue::OfInt32(1)), std::invalid_argument);
}

TEST_F(SqliteTest, MissingFileIsAnErrorAndNotCreated) {
  path_ = dir_ / "missing.db";
  try {
    Connect();
    FAIL() << "connected to a missing file";
  } catch (const TDbError& error) {
    EXPECT_EQ(std::string(error.what()), "unable to open database file: " + path_);
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SqliteTest, UnusableFilesFailAtConnection) {
  struct TCase {
    std::string Path;
    std::string Error;
  } cases[] = {
      {"", "no database file is configured (DB database is empty)"},
      {dir_.Write("text.db", "this is not a database, it only has a .db name"),
       "file is not a database"},
      {dir_.Path(), "unable to open database file: " + dir_.Path()},
  };
  for (const TCase& c : cases) {
    path_ = c.Path;
    try {
      Connect();
      ADD_FAILURE() << "connected to \"" << c.Path << "\"";
    } catch (const TDbError& error) {
      EXPECT_EQ(std::string(error.what()), c.Error) << c.Path;
    }
  }
}

// A relative name is taken relative to the working directory.
TEST_F(SqliteTest, RelativeNameFromWorkingDirectory) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.Path());
  path_ = "test.db";
  EXPECT_EQ(ReadAll(*Connect(), "SELECT count(*) FROM t"), "3");
  std::filesystem::current_path(previous);
}

TEST_F(SqliteTest, ConnectingSwitchesToWriteAheadLogging) {
  EXPECT_EQ(QuerySqlite(path_, "PRAGMA journal_mode"), "delete");
  Connect();
  EXPECT_EQ(QuerySqlite(path_, "PRAGMA journal_mode"), "wal");
}

// Connections opened at once on a file not yet in write-ahead logging (a
// pool filling up) all succeed: switching at the same moment would deadlock
// on the file's locks, which SQLite answers with "database is locked".
TEST_F(SqliteTest, ConnectionsOpenedAtOnceAllSwitchTheFile) {
  constexpr int kRounds = 50;
  constexpr int kConnections = 8;
  for (int round = 0; round < kRounds; ++round) {
    path_ = dir_ / ("fresh" + std::to_string(round) + ".db");
    ExecSqlite(path_, "CREATE TABLE t (id INTEGER)");
    std::latch start(kConnections);
    std::vector<std::future<std::string>> opened;
    for (int i = 0; i < kConnections; ++i) {
      opened.push_back(std::async(std::launch::async, [this, &start]() -> std::string {
        start.arrive_and_wait();
        try {
          return ReadAll(*Connect(), "SELECT count(*) FROM t");
        } catch (const std::exception& error) {
          return error.what();
        }
      }));
    }
    for (auto& result : opened) EXPECT_EQ(result.get(), "0") << "round " << round;
  }
}

TEST_F(SqliteTest, CommitKeepsRollbackAndDisconnectDiscard) {
  {
    auto connection = Connect();
    connection->StartTransaction();
    EXPECT_EQ(TDbQuery(*connection, "UPDATE t SET name = 'kept'").Execute(), 3);
    connection->Commit();
    connection->StartTransaction();
    TDbQuery(*connection, "DELETE FROM t WHERE id = 1").Execute();
    connection->Rollback();
    connection->Rollback();  // no transaction open: nothing happens
    connection->StartTransaction();
    TDbQuery(*connection, "DELETE FROM t WHERE id = 2").Execute();
  }  // disconnected with the transaction open
  EXPECT_EQ(QuerySqlite(path_, "SELECT id, name FROM t ORDER BY id"), "1|kept;2|kept;3|kept");
}

// A statement that changes nothing counts 0, also right after one that did.
TEST_F(SqliteTest, AffectedRows) {
  auto connection = Connect();
  EXPECT_EQ(TDbQuery(*connection, "UPDATE t SET score = 0 WHERE id < 3").Execute(), 2);
  EXPECT_EQ(TDbQuery(*connection, "CREATE TABLE u (x)").Execute(), 0);
  EXPECT_EQ(TDbQuery(*connection, "UPDATE t SET score = 0 WHERE id > 9").Execute(), 0);
  EXPECT_EQ(TDbQuery(*connection, "INSERT INTO u VALUES (1), (2) RETURNING x").Execute(), 2);
}

// Run as a read, a statement without result columns still runs (and is then
// rolled back with the transaction).
TEST_F(SqliteTest, ReadOfAnInsertRuns) {
  auto connection = Connect();
  connection->StartTransaction();
  TDbQuery query(*connection, "INSERT INTO t (name) VALUES ('d')");
  auto rows = query.Open();
  EXPECT_TRUE(rows->Eof());
  EXPECT_TRUE(rows->Columns().empty());
  EXPECT_EQ(ReadAll(*connection, "SELECT count(*) FROM t"), "4");
}

TEST_F(SqliteTest, PreparationErrors) {
  auto connection = Connect();
  struct TCase {
    const char* Sql;
    const char* Error;
  } cases[] = {
      {"SELECT * FROM nowhere", "no such table: nowhere"},
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"-- only a comment", "the statement is empty"},
      {"SELECT 1; DELETE FROM t", "only one statement may be given; found more after: SELECT 1;"},
  };
  for (const TCase& c : cases) {
    try {
      TDbQuery query(*connection, c.Sql);
      ADD_FAILURE() << "prepared: " << c.Sql;
    } catch (const TDbError& error) {
      EXPECT_EQ(std::string(error.what()), c.Error) << c.Sql;
    }
  }
  // A trailing semicolon and comment are fine.
  EXPECT_EQ(ReadAll(*connection, "SELECT 1; -- done"), "1");
  EXPECT_EQ(QuerySqlite(path_, "SELECT count(*) FROM t"), "3");
}

// A writer waits for the lock another connection holds for a short time.
TEST_F(SqliteTest, BusyDatabaseIsWaitedFor) {
  auto holder = Connect();
  holder->StartTransaction();
  TDbQuery(*holder, "INSERT INTO t (name) VALUES ('first')").Execute();
  const auto hold = 400ms;
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(hold);
    holder->Commit();
  });
  auto writer = Connect();
  // A reader is not held up: it sees the state before the open write.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(*writer, "SELECT count(*) FROM t"), "3");
  EXPECT_LT(std::chrono::steady_clock::now() - started, hold);
  writer->StartTransaction();
  EXPECT_EQ(TDbQuery(*writer, "INSERT INTO t (name) VALUES ('second')").Execute(), 1);
  writer->Commit();
  EXPECT_GE(std::chrono::steady_clock::now() - started, hold - 50ms);
  release.get();
  EXPECT_EQ(QuerySqlite(path_, "SELECT name FROM t WHERE id > 3 ORDER BY id"), "first;second");
}

// The wait is bounded: a lock held past the timeout fails the writer.
TEST_F(SqliteTest, BusyWaitEndsAfterTheTimeout) {
  auto holder = Connect();
  holder->StartTransaction();
  TDbQuery(*holder, "INSERT INTO t (name) VALUES ('held')").Execute();
  auto writer = Connect();
  writer->StartTransaction();
  auto started = std::chrono::steady_clock::now();
  try {
    TDbQuery(*writer, "INSERT INTO t (name) VALUES ('late')").Execute();
    ADD_FAILURE() << "wrote while the lock was held";
  } catch (const TDbError& error) {
    EXPECT_EQ(std::string(error.what()), "database is locked");
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, kBusyTimeout - 100ms);
  EXPECT_LT(waited, kBusyTimeout + 3s);
}

TEST_F(SqliteTest, ResetSessionDropsTemporaryStateAndDetaches) {
  ExecSqlite(dir_ / "other.db", "CREATE TABLE o (x)");
  auto connection = Connect();
  TDbQuery(*connection, "CREATE TEMP TABLE scratch (x)").Execute();
  TDbQuery(*connection, "CREATE TEMP VIEW names AS SELECT name FROM scratch").Execute();
  TDbQuery(*connection, "ATTACH '" + dir_ / "other.db" + "' AS other").Execute();
  TDbQuery(*connection, "PRAGMA busy_timeout = 0").Execute();
  connection->ResetSession();
  EXPECT_EQ(ReadAll(*connection, "SELECT count(*) FROM temp.sqlite_schema"), "0");
  EXPECT_EQ(ReadAll(*connection, "SELECT name FROM pragma_database_list WHERE name != 'temp'"),
            "main");
  EXPECT_EQ(ReadAll(*connection, "PRAGMA busy_timeout"), std::to_string(kBusyTimeout.count()));
  EXPECT_EQ(ReadAll(*connection, "SELECT count(*) FROM t"), "3");
}

}  // namespace
}  // namespace tesk
