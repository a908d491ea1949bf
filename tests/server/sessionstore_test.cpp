// The session stores side by side: the same cases run against session files
// and against the session table on SQLite, PostgreSQL and MariaDB (the test
// servers of tests/support/dbservers.sh), through PrepareSession and
// RenewSession as requests use them. Then what only the table has: its
// creation and check, the claimed sweep and a cookieless flood.
//
// Writes the log: run inside tests/support/isolated.sh.

#include "server/sessionstore.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "http/session.h"
#include "support/sqlitefile.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace tesk {
namespace {

constexpr int64_t kNow = 1700000000;
constexpr int64_t kLifeTime = 3600;
constexpr const char* kTable = "tesk_sessions_test";

struct TStoreKind {
  const char* Name;
  // Points config at the store (and, for a table, at its database).
  void (*Configure)(TConfigJson& config, const testing::TTempDir& dir);
  // Whether a session issued without anything stored in it is kept (files
  // are written at once; table rows only with the first value).
  bool KeepsEmptySessions;
  // Whether the server refuses a key longer than the table's key column.
  bool LimitsKeyLength;
};

void UseFiles(TConfigJson& config, const testing::TTempDir& dir) {
  config.SessionPath = dir / "sessions";
}

void UseSqlite(TConfigJson& config, const testing::TTempDir& dir) {
  config.SessionStore = "database";
  config.DB.driver = "sqlite";
  config.DB.database = dir / "sessions.db";
  testing::ExecSqlite(config.DB.database, "");
}

void UseServer(TConfigJson& config, const char* driver, std::string host) {
  const testing::TTestDbSettings settings = testing::TestDbSettings();
  config.SessionStore = "database";
  config.DB.driver = driver;
  config.DB.host = std::move(host);
  config.DB.database = settings.database;
  config.DB.user = settings.user;
  config.DB.password = settings.password;
  config.DB.pool_size = 2;
}

void UsePostgres(TConfigJson& config, const testing::TTempDir&) {
  UseServer(config, "postgre", testing::TestPgSocketDir());
}

void UseMariaDb(TConfigJson& config, const testing::TTempDir&) {
  UseServer(config, "mysql", testing::TestMysqlSocket());
}

const TStoreKind kFiles{"Files", &UseFiles, true, false};
const TStoreKind kSqlite{"SQLite", &UseSqlite, false, false};
const TStoreKind kPostgres{"PostgreSQL", &UsePostgres, false, true};
const TStoreKind kMariaDb{"MariaDB", &UseMariaDb, false, true};

// Runs statements of the test's database on a connection of their own.
class TTableAccess {
 public:
  explicit TTableAccess(const TDBJson& db) : connection_(OpenConnection(db)) {}

  int64_t Execute(const std::string& sql) { return TDbQuery(*connection_, sql).Execute(); }
  std::string Scalar(const std::string& sql) {
    TDbQuery query(*connection_, sql);
    std::unique_ptr<TDbRows> rows = query.Open();
    return rows->Eof() ? "" : rows->Value(0);
  }
  TDbConnection& Connection() { return *connection_; }

 private:
  std::unique_ptr<TDbConnection> connection_;
};

class SessionStoreTest : public ::testing::TestWithParam<const TStoreKind*> {
 public:
  void SetUp() override {
    config_.SessionName = "sid";
    config_.SessionLifeTime = kLifeTime;
    config_.SessionTable = kTable;
    GetParam()->Configure(config_, dir_);
    if (UsesSessionTable(config_)) RecreateTable();
    store_ = MakeSessionStore(config_);
  }

  void RecreateTable() {
    TTableAccess access(config_.DB);
    try {
      access.Execute(std::string("DROP TABLE ") + kTable);
    } catch (const TDbError&) {
      // Not there yet.
    }
    CreateSessionTable(access.Connection(), config_.DB.driver, kTable);
  }

  // The session a request with cookie (none when empty) gets at time now.
  TRequestSession Prepare(const std::string& id, int64_t now = kNow) {
    THTTPRequest request;
    if (!id.empty()) request.Headers.Add("Cookie", "sid=" + id);
    THTTPResponse response;
    lastCookie_ = "";
    TRequestSession session = PrepareSession(config_, *store_, request, response, now);
    lastCookie_ = response.CustomHeader("Set-Cookie");
    return session;
  }

  // A session that holds values, as a login leaves it; returns its id.
  std::string StoredSession(const TSessionFile::TKeyValues& values, int64_t now = kNow) {
    TRequestSession session = Prepare("", now);
    store_->Store(session, "Main", values);
    return session.Id;
  }

  // Removes session id from the store, as a sweep does.
  void RemoveSession(const std::string& id) {
    if (!UsesSessionTable(config_)) {
      TSessionFile::Delete(SessionFilePath(config_.SessionPath, id));
      return;
    }
    TTableAccess access(config_.DB);
    access.Connection().StartTransaction();
    access.Execute(std::string("DELETE FROM ") + kTable + " WHERE session_id = '" + id + "'");
    access.Connection().Commit();
  }

  // Stored sessions: files in the directory, distinct identifiers in the table.
  int64_t SessionCount() {
    if (!UsesSessionTable(config_)) {
      if (!std::filesystem::exists(config_.SessionPath)) return 0;
      auto entries = std::filesystem::directory_iterator(config_.SessionPath);
      return std::distance(begin(entries), end(entries));
    }
    return std::stoll(TTableAccess(config_.DB)
                          .Scalar(std::string("SELECT COUNT(DISTINCT session_id) FROM ") + kTable +
                                  " WHERE session_id <> 'sweeper'"));
  }

  testing::TTempDir dir_;
  TConfigJson config_;
  std::unique_ptr<TSessionStore> store_;
  std::string lastCookie_;
};

TEST_P(SessionStoreTest, RecognitionTable) {
  struct TCase {
    const char* Name;
    // Makes the state and returns the cookie's identifier.
    std::function<std::string(SessionStoreTest&)> Arrange;
    int64_t At;
    bool Known;
  };
  const TCase kCases[] = {
      {"no cookie", [](SessionStoreTest&) { return std::string(); }, kNow, false},
      {"never issued", [](SessionStoreTest&) { return std::string(32, 'a'); }, kNow, false},
      {"holding a value",
       [](SessionStoreTest& t) {
         return t.StoredSession({{"user", "ann"}});
       },
       kNow + 10, true},
      {"at the end of its life",
       [](SessionStoreTest& t) {
         return t.StoredSession({{"user", "ann"}});
       },
       kNow + kLifeTime, true},
      {"expired",
       [](SessionStoreTest& t) {
         return t.StoredSession({{"user", "ann"}});
       },
       kNow + kLifeTime + 1, false},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string id = c.Arrange(*this);
    const TRequestSession session = Prepare(id, c.At);
    EXPECT_EQ(session.Known, c.Known);
    EXPECT_EQ(session.Id == id, c.Known);
    EXPECT_EQ(lastCookie_.empty(), c.Known) << "a new session gets its cookie";
    if (!c.Known && !id.empty()) {
      EXPECT_FALSE(Prepare(id, c.At).Known) << "a dropped identifier stays dead";
    }
  }
}

TEST_P(SessionStoreTest, ValuesReadBackAsStored) {
  const std::string id = StoredSession({{"User", "ann"}, {"role", "admin"}});
  TRequestSession session = Prepare(id, kNow + 5);
  ASSERT_TRUE(session.Known);
  EXPECT_EQ(session.File.ReadString("Main", "user", ""), "ann") << "key case is ignored";
  EXPECT_EQ(session.File.ReadString("Main", "ROLE", ""), "admin");
  EXPECT_EQ(session.File.ReadInt64("Main", "time_created", 0), kNow);

  // The last writer of a key wins; other keys stay.
  TRequestSession first = Prepare(id, kNow + 6);
  TRequestSession second = Prepare(id, kNow + 6);
  store_->Store(first, "Main", {{"role", "guest"}});
  store_->Store(second, "Main", {{"role", "owner"}});
  EXPECT_EQ(second.File.ReadString("Main", "role", ""), "owner") << "the copy follows the store";
  const TRequestSession after = Prepare(id, kNow + 7);
  EXPECT_EQ(after.File.ReadString("Main", "role", ""), "owner");
  EXPECT_EQ(after.File.ReadString("Main", "user", ""), "ann");
}

TEST_P(SessionStoreTest, AnIssuedSessionIsKeptOnlyWhereTheStoreWritesIt) {
  const std::string id = Prepare("").Id;
  EXPECT_EQ(Prepare(id, kNow + 1).Known, GetParam()->KeepsEmptySessions);
  // Requests without a cookie leave the table as it was.
  for (int i = 0; i < 50; ++i) Prepare("");
  EXPECT_EQ(SessionCount(), GetParam()->KeepsEmptySessions ? 51 : 0);
}

TEST_P(SessionStoreTest, RenewalMovesTheValuesToANewIdentifier) {
  const std::string oldId = StoredSession({{"visits", "3"}});
  TRequestSession session = Prepare(oldId, kNow + 100);
  THTTPResponse response;
  RenewSession(config_, session, "Main", {{"login", "ann"}}, response);
  ASSERT_NE(session.Id, oldId);
  // The cookie keeps the expiry of the session's creation.
  EXPECT_EQ(response.CustomHeader("Set-Cookie").substr(0, 4 + 32 + 9),
            "sid=" + session.Id + ";expires=");
  EXPECT_NE(response.CustomHeader("Set-Cookie").find(FormatCookieExpiry(kNow + kLifeTime)),
            std::string::npos);

  EXPECT_EQ(SessionCount(), 1) << "the old session is gone";
  EXPECT_FALSE(Prepare(oldId, kNow + 101).Known);
  const TRequestSession renewed = Prepare(session.Id, kNow + 101);
  ASSERT_TRUE(renewed.Known);
  EXPECT_EQ(renewed.File.ReadString("Main", "visits", ""), "3");
  EXPECT_EQ(renewed.File.ReadString("Main", "login", ""), "ann");
  EXPECT_EQ(renewed.File.ReadInt64("Main", "time_created", 0), kNow);
}

// A login that renews a session issued in the same request (nothing stored
// yet) still ends with exactly one live session.
TEST_P(SessionStoreTest, RenewalOfAFreshSession) {
  TRequestSession session = Prepare("");
  THTTPResponse response;
  RenewSession(config_, session, "Main", {{"login", "bob"}}, response);
  EXPECT_EQ(Prepare(session.Id, kNow + 1).File.ReadString("Main", "login", ""), "bob");
  EXPECT_EQ(SessionCount(), 1);
}

// A request read the session, then the session ended before the request
// stored into it: its write must not bring the old identifier back (a
// renewal exists to kill it), and a renewal's new session keeps its values.
TEST_P(SessionStoreTest, AWriteAfterTheSessionEndedStoresNothing) {
  struct TCase {
    const char* Name;
    // Ends session id; returns the identifier that lives on, if any.
    std::function<std::string(SessionStoreTest&, const std::string&)> End;
  };
  const TCase kCases[] = {
      {"renewed by another request",
       [](SessionStoreTest& t, const std::string& id) {
         TRequestSession other = t.Prepare(id, kNow + 1);
         THTTPResponse response;
         RenewSession(t.config_, other, "Main", {{"login", "ann"}}, response);
         return other.Id;
       }},
      {"dropped as expired",
       [](SessionStoreTest& t, const std::string& id) {
         EXPECT_FALSE(t.Prepare(id, kNow + kLifeTime + 1).Known);
         return std::string();
       }},
      {"removed",
       [](SessionStoreTest& t, const std::string& id) {
         t.RemoveSession(id);
         return std::string();
       }},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string id = StoredSession({{"visits", "3"}});
    TRequestSession late = Prepare(id, kNow + 1);
    ASSERT_TRUE(late.Known);
    const std::string survivor = c.End(*this, id);
    const int64_t sessions = SessionCount();

    EXPECT_FALSE(store_->Store(late, "Main", {{"visits", "4"}, {"cart", "9"}}));
    EXPECT_EQ(SessionCount(), sessions) << "nothing came back";
    EXPECT_FALSE(Prepare(id, kNow + 2).Known) << "the ended identifier stays dead";
    if (!survivor.empty()) {
      const TRequestSession renewed = Prepare(survivor, kNow + 2);
      EXPECT_EQ(renewed.File.ReadString("Main", "login", ""), "ann");
      EXPECT_EQ(renewed.File.ReadString("Main", "visits", ""), "3");
      EXPECT_FALSE(renewed.File.ValueExists("Main", "cart"));
    }
  }
}

TEST_P(SessionStoreTest, AFailedStoreKeepsNothingOfIt) {
  if (!GetParam()->LimitsKeyLength) GTEST_SKIP() << "no key length limit to trip";
  const std::string id = StoredSession({{"user", "ann"}});
  TRequestSession session = Prepare(id, kNow + 1);
  EXPECT_ANY_THROW(store_->Store(session, "Main", {{"user", "eve"}, {std::string(300, 'k'), "x"}}));
  EXPECT_EQ(Prepare(id, kNow + 2).File.ReadString("Main", "user", ""), "ann");
}

INSTANTIATE_TEST_SUITE_P(Stores, SessionStoreTest,
                         ::testing::Values(&kFiles, &kSqlite, &kPostgres, &kMariaDb),
                         [](const auto& info) { return std::string(info.param->Name); });

// What only the table has.
class SessionTableTest : public SessionStoreTest {};

TEST_P(SessionTableTest, CheckFindsTheTableOnlyOnceCreated) {
  TTableAccess access(config_.DB);
  EXPECT_TRUE(SessionTableExists(access.Connection(), kTable));
  access.Execute(std::string("DROP TABLE ") + kTable);
  EXPECT_FALSE(SessionTableExists(access.Connection(), kTable));
  EXPECT_THROW(SessionTableExists(access.Connection(), "x; drop table y"), std::invalid_argument);
  TConfigJson badName;
  badName.SessionTable = "t where 1=1";
  EXPECT_THROW(TDbSessionStore{badName}, std::invalid_argument);
}

TEST_P(SessionTableTest, OneSweepAnHourDeletesEachExpiredRowOnce) {
  for (int i = 0; i < 20; ++i) StoredSession({{"n", std::to_string(i)}}, kNow);
  const std::string live = StoredSession({{"n", "live"}}, kNow + kLifeTime);
  const int64_t sweepTime = kNow + kLifeTime + 1;

  std::atomic<int64_t> deleted{0};
  std::atomic<int> skipped{0};
  std::vector<std::thread> instances;
  for (int i = 0; i < 2; ++i) {
    instances.emplace_back([&] {
      TTableAccess access(config_.DB);
      const std::optional<int64_t> count =
          SweepSessionTable(access.Connection(), kTable, kLifeTime, sweepTime);
      count ? deleted += *count : ++skipped;
    });
  }
  for (std::thread& instance : instances) instance.join();
  EXPECT_EQ(deleted, 20);
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(SessionCount(), 1);
  EXPECT_TRUE(Prepare(live, sweepTime).Known);

  TTableAccess access(config_.DB);
  EXPECT_EQ(SweepSessionTable(access.Connection(), kTable, kLifeTime, sweepTime + 600),
            std::nullopt)
      << "swept within the claim";
  EXPECT_EQ(
      SweepSessionTable(access.Connection(), kTable, kLifeTime, sweepTime + kSweepClaimSeconds), 0);
}

// A value write and a renewal of one session at the same time, each
// caught while the other holds its rows: the write must never leave rows
// under the old identifier. The test's own connection plays the side that
// holds the lock and lets go once the store's statement waits for it.
class SessionRaceTest : public SessionStoreTest {
 protected:
  // Runs work on a thread of its own while holder keeps its transaction
  // open, waits until the work waits for a lock (or has ended), then
  // commits holder and waits for the work.
  void WhileHolding(TTableAccess& holder, const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::string error;
    std::thread worker([&] {
      try {
        work();
      } catch (const std::exception& e) {
        error = e.what();
      }
      done = true;
    });
    TTableAccess watcher(config_.DB);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && !SomeoneWaitsForALock(watcher) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    holder.Connection().Commit();
    worker.join();
    EXPECT_EQ(error, "");
  }

  // Whether a statement of another connection is waiting: on PostgreSQL for
  // a lock; on MariaDB (whose lock views need a privilege the test user
  // lacks) a statement on the session table still running.
  bool SomeoneWaitsForALock(TTableAccess& watcher) {
    const std::string sql =
        config_.DB.driver == "postgre"
            ? "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
            : std::string(
                  "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> "
                  "CONNECTION_ID() AND INFO LIKE '%") +
                  kTable + "%'";
    return watcher.Scalar(sql) != "0";
  }

  int64_t RowsOf(const std::string& id) {
    return std::stoll(TTableAccess(config_.DB)
                          .Scalar(std::string("SELECT COUNT(*) FROM ") + kTable +
                                  " WHERE session_id = '" + id + "'"));
  }
};

TEST_P(SessionRaceTest, AWriteWaitingForARenewalsDeleteStoresNothing) {
  const std::string id = StoredSession({{"visits", "3"}});
  TRequestSession late = Prepare(id, kNow + 1);
  TTableAccess renewal(config_.DB);
  renewal.Connection().StartTransaction();
  renewal.Execute(std::string("DELETE FROM ") + kTable + " WHERE session_id = '" + id + "'");
  bool stored = true;
  WhileHolding(renewal, [&] {
    stored = store_->Store(late, "Main", {{"visits", "4"}, {"cart", "9"}});
  });
  EXPECT_FALSE(stored);
  EXPECT_EQ(RowsOf(id), 0) << "the old identifier stays gone";
}

TEST_P(SessionRaceTest, ARenewalWaitingForAWriteRemovesWhatItWrote) {
  const std::string id = StoredSession({{"visits", "3"}});
  TRequestSession renewing = Prepare(id, kNow + 1);
  TTableAccess writer(config_.DB);
  writer.Connection().StartTransaction();
  writer.Scalar(std::string("SELECT session_id FROM ") + kTable + " WHERE session_id = '" + id +
                "' FOR UPDATE");
  writer.Execute(std::string("INSERT INTO ") + kTable +
                 " (session_id, section_name, key_name, key_value, created) VALUES ('" + id +
                 "', 'main', 'zone', 'x', " + std::to_string(kNow) + ")");
  WhileHolding(writer, [&] {
    THTTPResponse response;
    RenewSession(config_, renewing, "Main", {{"login", "ann"}}, response);
  });
  EXPECT_EQ(RowsOf(id), 0) << "the old identifier stays gone";
  const TRequestSession renewed = Prepare(renewing.Id, kNow + 2);
  EXPECT_EQ(renewed.File.ReadString("Main", "login", ""), "ann");
  EXPECT_EQ(renewed.File.ReadString("Main", "visits", ""), "3");
}

// SQLite lets one writer at a time into the whole file: a write and a
// renewal cannot be caught halfway, so the cases above (which need a server
// that shows a waiting statement) run on the servers only.
INSTANTIATE_TEST_SUITE_P(Servers, SessionRaceTest, ::testing::Values(&kPostgres, &kMariaDb),
                         [](const auto& info) { return std::string(info.param->Name); });

INSTANTIATE_TEST_SUITE_P(Tables, SessionTableTest,
                         ::testing::Values(&kSqlite, &kPostgres, &kMariaDb),
                         [](const auto& info) { return std::string(info.param->Name); });

}  // namespace
}  // namespace tesk
