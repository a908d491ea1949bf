// The connection pool against the real PostgreSQL test server: bounds,
// waiting, idle closing and many threads at once (also run under
// ThreadSanitizer).
#include "db/pool.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testdb.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;

TDBJson PostgresSettings() {
  const testing::TTestDbSettings settings = testing::TestDbSettings();
  TDBJson db;
  db.driver = "postgre";
  db.host = settings.pgSocketDir;
  db.database = settings.database;
  db.user = settings.user;
  db.password = settings.password;
  return db;
}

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

// Ends the test server's sessions of Tesk connections that are in state
// ("idle", "active").
void TerminateTeskSessions(const std::string& state) {
  testing::PostgresSql(
      "select pg_terminate_backend(pid) from pg_stat_activity"
      " where application_name = 'tesk' and state = '" +
      state + "';");
}

std::string BackendId(TDbConnection& connection) {
  TDbQuery query(connection, "select pg_backend_pid() as p", TDbQuery::TPrepare::OnRun);
  return query.Open()->Value(0);
}

// A session the server ended while it was idle is replaced when the next
// statement goes out, and the statement runs in the new one.
TEST(PostgresSession, EndedWhileIdleIsReplacedOnTheNextRun) {
  std::unique_ptr<TDbConnection> connection = OpenConnection(PostgresSettings());
  const std::string first = BackendId(*connection);
  TerminateTeskSessions("idle");
  std::this_thread::sleep_for(200ms);  // the server's notice arrives
  connection->StartTransaction();
  connection->EndWithNextRun(TDbConnection::TRunEnd::Rollback);
  const std::string second = BackendId(*connection);
  EXPECT_NE(second, first);
  EXPECT_EQ(BackendId(*connection), second);
}

// A statement the server may have run is never sent again: the write ended
// while it ran fails and leaves nothing.
TEST(PostgresSession, EndedWhileRunningFailsWithoutRunningAgain) {
  testing::PostgresSql("drop table if exists runs; create table runs (n integer);");
  std::unique_ptr<TDbConnection> connection = OpenConnection(PostgresSettings());
  connection->StartTransaction();
  connection->EndWithNextRun(TDbConnection::TRunEnd::Commit);
  TDbQuery query(*connection, "insert into runs select 1 from pg_sleep(1.5)",
                 TDbQuery::TPrepare::OnRun);
  std::thread terminator([] {
    std::this_thread::sleep_for(500ms);
    TerminateTeskSessions("active");
  });
  EXPECT_THROW(query.Execute(), TDbError);
  terminator.join();
  std::this_thread::sleep_for(1500ms);  // a run sent again would be done by now
  EXPECT_EQ(testing::PostgresSql("select count(*) from runs;"), "0");
}

TEST(Pool, ConfigurationChoosesTheSource) {
  TDBJson db = PostgresSettings();
  EXPECT_NE(dynamic_cast<TDirectConnectionSource*>(MakeConnectionSource(db).get()), nullptr);
  db.pool_size = 4;
  EXPECT_NE(dynamic_cast<TConnectionPool*>(MakeConnectionSource(db).get()), nullptr);
}

}  // namespace
}  // namespace tesk
