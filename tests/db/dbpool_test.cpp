// The connection pool against the real PostgreSQL test server: bounds,
// waiting, idle closing and many threads at once (also run under
// ThreadSanitizer); sessions the server ends, on PostgreSQL and MariaDB.
#include "db/pool.h"

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testdb.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;

// The test server of driver ("postgre", "mysql"), reached at host.
TDBJson TestServerSettings(std::string driver, std::string host) {
  const testing::TTestDbSettings settings = testing::TestDbSettings();
  TDBJson db;
  db.driver = std::move(driver);
  db.host = std::move(host);
  db.database = settings.database;
  db.user = settings.user;
  db.password = settings.password;
  return db;
}

TDBJson PostgresSettings() { return TestServerSettings("postgre", testing::TestPgSocketDir()); }
TDBJson MariaDbSettings() { return TestServerSettings("mysql", testing::TestMysqlSocket()); }

// One request's work: a transaction with a statement, as a route runs it.
std::string RunOnce(TConnectionSource& source) {
  TConnectionLease lease(source, source.Acquire());
  lease->StartTransaction();
  TDbQuery query(*lease, "select :n as n");
  query.SetParameter("n", TDbValue::OfInt32(7));
  std::unique_ptr<TDbRows> rows = query.Open();
  return rows->Eof() ? "" : rows->Value(0);
}

TEST(PoolConcurrency, ManyThreadsShareFewConnections) {
  TDBJson db = PostgresSettings();
  TConnectionPool pool(TPoolSettings{3, 10s, 60s}, [db] { return OpenConnection(db); });
  std::atomic<int> answered{0};
  std::atomic<size_t> mostOpen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (RunOnce(pool) == "7") ++answered;
        size_t open = pool.OpenCount();
        size_t seen = mostOpen.load();
        while (open > seen && !mostOpen.compare_exchange_weak(seen, open)) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 8 * 40);
  EXPECT_LE(mostOpen.load(), 3u);
  EXPECT_EQ(pool.OpenCount(), pool.IdleCount());  // all given back
}

TEST(PoolConcurrency, WaiterGetsTheConnectionGivenBack) {
  TDBJson db = PostgresSettings();
  TConnectionPool pool(TPoolSettings{1, 5s, 60s}, [db] { return OpenConnection(db); });
  std::unique_ptr<TDbConnection> held = pool.Acquire();
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    pool.Release(std::move(held), true);
  });
  EXPECT_EQ(RunOnce(pool), "7");
  releaser.join();
  EXPECT_EQ(pool.OpenCount(), 1u);
}

TEST(Pool, TimesOutWhenEveryConnectionIsInUse) {
  TDBJson db = PostgresSettings();
  TConnectionPool pool(TPoolSettings{1, 300ms, 60s}, [db] { return OpenConnection(db); });
  std::unique_ptr<TDbConnection> held = pool.Acquire();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(pool.Acquire(), TDbPoolTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  pool.Release(std::move(held), false);
  EXPECT_EQ(pool.OpenCount(), 0u);
  EXPECT_EQ(RunOnce(pool), "7");
}

TEST(Pool, ClosesIdleConnections) {
  TDBJson db = PostgresSettings();
  TConnectionPool pool(TPoolSettings{2, 1s, 200ms}, [db] { return OpenConnection(db); });
  EXPECT_EQ(RunOnce(pool), "7");
  EXPECT_EQ(pool.IdleCount(), 1u);
  for (int i = 0; i < 50 && pool.OpenCount() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.OpenCount(), 0u);
}

TEST(Pool, FailedConnectDoesNotUseUpTheLimit) {
  TDBJson db = PostgresSettings();
  db.password += "wrong";
  TConnectionPool pool(TPoolSettings{1, 1s, 60s}, [db] { return OpenConnection(db); });
  EXPECT_THROW(pool.Acquire(), TDbError);
  EXPECT_THROW(pool.Acquire(), TDbError);  // not a timeout: nothing is held
  EXPECT_EQ(pool.OpenCount(), 0u);
}

TEST(Pool, ClosedPoolRefusesAndClosesWhatComesBack) {
  TDBJson db = PostgresSettings();
  TConnectionPool pool(TPoolSettings{2, 1s, 60s}, [db] { return OpenConnection(db); });
  std::unique_ptr<TDbConnection> held = pool.Acquire();
  EXPECT_EQ(RunOnce(pool), "7");
  pool.Close();
  EXPECT_EQ(pool.OpenCount(), 1u);  // the one still in use
  pool.Release(std::move(held), true);
  EXPECT_EQ(pool.OpenCount(), 0u);
  EXPECT_THROW(pool.Acquire(), TDbError);
}

// Ends the PostgreSQL test server's sessions of Tesk connections that are
// idle, or running a statement.
void EndPostgresSessions(bool running) {
  testing::PostgresSql(
      "select pg_terminate_backend(pid) from pg_stat_activity"
      " where application_name = 'tesk' and state = '" +
      std::string(running ? "active" : "idle") + "';");
}

// The same on the MariaDB test server: every other session of the test
// user (the tests sharing the servers never run at the same time).
void EndMariaDbSessions(bool running) {
  const std::string ids = testing::MariaDbSql(
      "select id from information_schema.processlist"
      " where user = substring_index(current_user(), '@', 1) and id <> connection_id()"
      " and command " +
      std::string(running ? "in ('Query', 'Execute')" : "= 'Sleep'") + ";");
  std::istringstream lines(ids);
  for (std::string id; std::getline(lines, id);) testing::MariaDbSql("kill " + id + ";");
}

struct TSessionServer {
  const char* Name;
  TDBJson (*Settings)();
  void (*EndSessions)(bool running);
  std::string (*Sql)(const std::string& sql);
  const char* SessionIdSql;  // without the column's name
  const char* SlowInsert;    // inserts one row into runs after 1.5 s
};

const TSessionServer kPostgresSessions{"postgres",
                                       PostgresSettings,
                                       EndPostgresSessions,
                                       testing::PostgresSql,
                                       "select pg_backend_pid()",
                                       "insert into runs select 1 from pg_sleep(1.5)"};
const TSessionServer kMariaDbSessions{"mariadb",
                                      MariaDbSettings,
                                      EndMariaDbSessions,
                                      testing::MariaDbSql,
                                      "select connection_id()",
                                      "insert into runs select 1 from dual where sleep(1.5) = 0"};

class SessionEndTest : public ::testing::TestWithParam<const TSessionServer*> {
 protected:
  const TSessionServer& server() const { return *GetParam(); }

  // The server's id of the session, from a transaction's first run. The
  // two ways of preparing use two statement texts, so that each meets a
  // new session both prepared and not.
  std::string SessionId(TDbConnection& connection, TDbQuery::TPrepare when) {
    connection.StartTransaction();
    connection.EndWithNextRun(TDbConnection::TRunEnd::Rollback);
    const std::string sql = std::string(server().SessionIdSql) +
                            (when == TDbQuery::TPrepare::Now ? " as now_id" : " as run_id");
    TDbQuery query(connection, sql, when);
    std::string id = query.Open()->Value(0);
    connection.Rollback();
    return id;
  }
};

// A session the server ended while it was idle is replaced when the next
// statement goes out, whether that statement was prepared in the ended
// session, is prepared on its run, or at once; it runs in the new session.
TEST_P(SessionEndTest, EndedWhileIdleIsReplacedOnTheNextRun) {
  using enum TDbQuery::TPrepare;
  struct TStep {
    bool EndFirst;
    TDbQuery::TPrepare When;
  };
  const TStep steps[] = {{false, OnRun}, {true, OnRun}, {true, Now}, {true, OnRun}, {false, OnRun}};
  std::unique_ptr<TDbConnection> connection = OpenConnection(server().Settings());
  std::string last;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].EndFirst) {
      server().EndSessions(false);
      std::this_thread::sleep_for(200ms);  // the server closes the session
    }
    const std::string id = SessionId(*connection, steps[i].When);
    if (i > 0) {
      EXPECT_EQ(id != last, steps[i].EndFirst) << last << " then " << id;
    }
    last = id;
  }
}

// A statement the server may have run is never sent again: the write ended
// while it ran fails and leaves nothing.
TEST_P(SessionEndTest, EndedWhileRunningFailsWithoutRunningAgain) {
  server().Sql("drop table if exists runs; create table runs (n integer);");
  std::unique_ptr<TDbConnection> connection = OpenConnection(server().Settings());
  connection->StartTransaction();
  connection->EndWithNextRun(TDbConnection::TRunEnd::Commit);
  TDbQuery query(*connection, server().SlowInsert, TDbQuery::TPrepare::OnRun);
  std::thread terminator([this] {
    std::this_thread::sleep_for(500ms);
    server().EndSessions(true);
  });
  EXPECT_THROW(query.Execute(), TDbError);
  terminator.join();
  std::this_thread::sleep_for(1500ms);  // a run sent again would be done by now
  EXPECT_EQ(server().Sql("select count(*) from runs;"), "0");
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionEndTest,
                         ::testing::Values(&kPostgresSessions, &kMariaDbSessions),
                         [](const auto& info) { return std::string(info.param->Name); });

TEST(Pool, ConfigurationChoosesTheSource) {
  TDBJson db = PostgresSettings();
  EXPECT_NE(dynamic_cast<TDirectConnectionSource*>(MakeConnectionSource(db).get()), nullptr);
  db.pool_size = 4;
  EXPECT_NE(dynamic_cast<TConnectionPool*>(MakeConnectionSource(db).get()), nullptr);
}

}  // namespace
}  // namespace tesk
