// Sessions kept in a table of the route database, so that every instance
// behind a load balancer knows every visitor: TDbSessionStore (the store the
// request handler uses), the creation of the table (tesk --init-sessions),
// the check that it exists (tesk --check) and the hourly sweep.
//
// The table holds one row per stored key (id, section, name, value,
// created): a session_set upserts only its own keys, so two requests that
// store different keys of one session at once both keep theirs, and the
// last writer of a key wins, as with files. A session exists while it has a
// row, and a write to one whose rows are gone (renewed, expired, removed)
// stores nothing, under a lock on its rows that orders it against the
// delete; a new visitor gets a row only when something is stored in it, so
// requests without a cookie never write to the table. The row "sweeper"
// (not a session identifier) records the last sweep, so that of several
// instances only one sweeps each hour.
//
// Used by TTeskServer (requests), TCronThread (sweeps) and the command line.
// Thread safety: TDbSessionStore is safe on any number of threads (each call
// takes a connection of its own); the free functions use the connection
// they are given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/configjson.h"
#include "db/connection.h"
#include "http/session.h"

namespace tesk {

class TDbSessionStore : public TSessionStore {
 public:
  // Sessions in config.SessionTable of config.DB, on connections of a source
  // of their own (a pool when DB.pool_size asks for one), so that session
  // reads and writes never share a route's transaction nor wait for the
  // connection a route holds. config must outlive the store. Throws
  // std::invalid_argument when SessionTable is not a plain table name.
  explicit TDbSessionStore(const TConfigJson& config);
  ~TDbSessionStore() override;

  std::optional<TSessionFile> Find(const std::string& id, int64_t now) override;
  // Writes nothing: the row comes with the first stored value.
  TSessionFile Issue(const std::string& id, int64_t now) override;
  bool Store(TRequestSession& session, const std::string& section,
             const TKeyValues& values) override;
  void Move(TRequestSession& session, const std::string& newId, const std::string& section,
            const TKeyValues& values) override;

  void Close() noexcept override;

 private:
  // Locks the rows of session id on connection until its transaction ends
  // and returns whether it still exists.
  bool Claim(TDbConnection& connection, const std::string& id);
  void Upsert(TDbConnection& connection, const std::string& id, int64_t created,
              const std::string& section, const TKeyValues& values);

  const TConfigJson& config_;
  std::unique_ptr<TConnectionSource> connections_;
};

// The store config.SessionStore names: "database" or else the files.
std::unique_ptr<TSessionStore> MakeSessionStore(const TConfigJson& config);

// Whether config keeps its sessions in the database.
bool UsesSessionTable(const TConfigJson& config);

// The statements that create the session table (and its sweep row) for the
// connector of driver, in order. Throws std::invalid_argument for a table
// name that is not a plain name.
std::vector<std::string> SessionTableDdl(const std::string& driver, const std::string& table);

// Creates the session table on connection in one transaction. Throws
// TDbError (for example when it exists already).
void CreateSessionTable(TDbConnection& connection, const std::string& driver,
                        const std::string& table);

// Whether table can be read on connection.
bool SessionTableExists(TDbConnection& connection, const std::string& table);

// Deletes the sessions created lifeTime seconds or more before now in one
// statement and returns their number, or nullopt when another instance has
// swept within the last kSweepClaimSeconds. Throws TDbError.
inline constexpr int64_t kSweepClaimSeconds = 1800;
std::optional<int64_t> SweepSessionTable(TDbConnection& connection, const std::string& table,
                                         int64_t lifeTime, int64_t now);

}  // namespace tesk
