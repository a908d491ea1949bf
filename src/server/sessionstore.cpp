#include "server/sessionstore.h"

#include <cctype>
#include <stdexcept>
#include <utility>

#include "db/pool.h"
#include "util/textutil.h"

namespace tesk {

namespace {

// The identifier of the row that records the last sweep: not hexadecimal,
// so no session cookie can ever name it.
constexpr char kSweepRowId[] = "sweeper";

enum class TDialect { PostgreSql, MariaDb, Sqlite, SqlServer };

TDialect DialectOf(const std::string& driver) {
  if (driver == "postgre") return TDialect::PostgreSql;
  if (driver == "sqlite") return TDialect::Sqlite;
  if (driver == "mssql") return TDialect::SqlServer;
  return TDialect::MariaDb;
}

// The table name goes into statement text, so only a plain name (with an
// optional schema) is taken; it comes from the configuration, never from a
// request, but a typo must not become SQL.
const std::string& RequirePlainTableName(const std::string& table) {
  bool atStart = true;
  int dots = 0;
  for (char c : table) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '.' && !atStart && ++dots == 1) {
      atStart = true;
    } else if (std::isalpha(u) || c == '_' || (!atStart && std::isdigit(u))) {
      atStart = false;
    } else {
      atStart = true;
      break;
    }
  }
  if (table.empty() || atStart) {
    throw std::invalid_argument("SessionTable \"" + table + "\" is not a plain table name");
  }
  return table;
}

std::string UpsertSql(TDialect dialect, const std::string& table) {
  const std::string insert = "INSERT INTO " + table +
                             " (session_id, section_name, key_name, key_value, created)"
                             " VALUES (:sid, :section, :key, :value, :created)";
  switch (dialect) {
    case TDialect::PostgreSql:
    case TDialect::Sqlite:
      return insert +
             " ON CONFLICT (session_id, section_name, key_name)"
             " DO UPDATE SET key_value = excluded.key_value";
    case TDialect::MariaDb:
      return insert + " ON DUPLICATE KEY UPDATE key_value = VALUES(key_value)";
    case TDialect::SqlServer:
      break;
  }
  return "MERGE " + table +
         " WITH (HOLDLOCK) AS s USING (SELECT :sid AS session_id, :section AS section_name,"
         " :key AS key_name) AS k ON s.session_id = k.session_id"
         " AND s.section_name = k.section_name AND s.key_name = k.key_name"
         " WHEN MATCHED THEN UPDATE SET key_value = :value"
         " WHEN NOT MATCHED THEN INSERT (session_id, section_name, key_name, key_value, created)"
         " VALUES (:sid, :section, :key, :value, :created);";
}

// Locks every row of session :sid for the rest of the transaction, so that
// a value write and a renewal's delete of one session never interleave: a
// writer waits for the delete to commit and then finds no row, and a delete
// that waited for a writer removes what it wrote. SQLite locks the whole
// database for the first write of a transaction, so its claim is a write
// (changing nothing) that also counts the rows; the others read the rows
// with a row lock.
std::string ClaimSql(TDialect dialect, const std::string& table) {
  const std::string where = " WHERE session_id = :sid";
  switch (dialect) {
    case TDialect::PostgreSql:
    case TDialect::MariaDb:
      return "SELECT session_id FROM " + table + where + " FOR UPDATE";
    case TDialect::Sqlite:
      return "UPDATE " + table + " SET created = created" + where;
    case TDialect::SqlServer:
      break;
  }
  return "SELECT session_id FROM " + table + " WITH (UPDLOCK, HOLDLOCK)" + where;
}

int64_t Execute(TDbConnection& connection, const std::string& sql,
                const std::vector<std::pair<std::string, std::string>>& parameters) {
  TDbQuery query(connection, sql, TDbQuery::TPrepare::OnRun);
  for (const auto& [name, value] : parameters) query.SetParameter(name, TDbValue::OfText(value));
  return query.Execute();
}

void DeleteSession(TDbConnection& connection, const std::string& table, const std::string& id) {
  Execute(connection, "DELETE FROM " + table + " WHERE session_id = :sid", {{"sid", id}});
}

// Runs work on a connection of source inside one transaction; a failure
// rolls back (the connection is not reused) and propagates.
template <typename TWork>
void InTransaction(TConnectionSource& source, TWork&& work) {
  TConnectionLease lease(source, source.Acquire());
  try {
    lease->StartTransaction();
    work(*lease);
    lease->Commit();
  } catch (...) {
    lease.MarkFailed();
    throw;
  }
}

int64_t CreatedOf(const TSessionFile& values, int64_t fallback) {
  return values.ReadInt64(kSessionMainSection, kSessionCreatedKey, fallback);
}

}  // namespace

TDbSessionStore::TDbSessionStore(const TConfigJson& config)
    : config_(config), connections_(MakeConnectionSource(config.DB)) {
  RequirePlainTableName(config.SessionTable);
}

TDbSessionStore::~TDbSessionStore() { Close(); }

void TDbSessionStore::Close() noexcept { connections_->Close(); }

std::optional<TSessionFile> TDbSessionStore::Find(const std::string& id, int64_t now) {
  const std::string& table = config_.SessionTable;
  TConnectionLease lease(*connections_, connections_->Acquire());
  try {
    // Prepared with its run: one round trip.
    TDbQuery query(*lease,
                   "SELECT section_name, key_name, key_value, created FROM " + table +
                       " WHERE session_id = :sid",
                   TDbQuery::TPrepare::OnRun);
    query.SetParameter("sid", TDbValue::OfText(id));
    std::unique_ptr<TDbRows> rows = query.Open();
    if (rows->Eof()) return std::nullopt;
    TSessionFile values = TSessionFile::NotYetWritten("");
    const std::string created = rows->Value(3);
    values.SetInMemory(kSessionMainSection, {{kSessionCreatedKey, created}});
    for (; !rows->Eof(); rows->Next()) {
      values.SetInMemory(rows->Value(0), {{rows->Value(1), rows->Value(2)}});
    }
    rows.reset();
    if (!IsSessionExpired(CreatedOf(values, 0), config_.SessionLifeTime, now)) return values;
    // Expired: the identifier is dropped for good (committed: a connector
    // may run without autocommit).
    lease->StartTransaction();
    DeleteSession(*lease, table, id);
    lease->Commit();
    return std::nullopt;
  } catch (...) {
    lease.MarkFailed();
    throw;
  }
}

TSessionFile TDbSessionStore::Issue(const std::string& /*id*/, int64_t now) {
  TSessionFile values = TSessionFile::NotYetWritten("");
  values.SetInMemory(kSessionMainSection, {{kSessionCreatedKey, std::to_string(now)}});
  return values;
}

void TDbSessionStore::Upsert(TDbConnection& connection, const std::string& id, int64_t created,
                             const std::string& section, const TKeyValues& values) {
  const std::string sql = UpsertSql(DialectOf(config_.DB.driver), config_.SessionTable);
  const bool mainSection = EqualsNoCase(section, kSessionMainSection);
  for (const auto& [key, value] : values) {
    // The creation time is the created column of every row.
    if (mainSection && EqualsNoCase(key, kSessionCreatedKey)) continue;
    // Names are matched without letter case, as in session files.
    Execute(connection, sql,
            {{"sid", id},
             {"section", ToLowerAscii(section)},
             {"key", ToLowerAscii(key)},
             {"value", value},
             {"created", std::to_string(created)}});
  }
}

bool TDbSessionStore::Store(TRequestSession& session, const std::string& section,
                            const TKeyValues& values) {
  const int64_t created = CreatedOf(session.File, 0);
  bool stored = false;
  InTransaction(*connections_, [&](TDbConnection& connection) {
    // A session issued by this request has no rows yet and nobody else
    // knows its identifier: its first values create it.
    if (session.Known && !Claim(connection, session.Id)) return;
    Upsert(connection, session.Id, created, section, values);
    stored = true;
  });
  if (stored) session.File.SetInMemory(section, values);
  return stored;
}

bool TDbSessionStore::Claim(TDbConnection& connection, const std::string& id) {
  const TDialect dialect = DialectOf(config_.DB.driver);
  const std::string sql = ClaimSql(dialect, config_.SessionTable);
  // SQLite's claim is a write: the rows it changed tell whether any exist.
  if (dialect == TDialect::Sqlite) return Execute(connection, sql, {{"sid", id}}) > 0;
  TDbQuery query(connection, sql, TDbQuery::TPrepare::OnRun);
  query.SetParameter("sid", TDbValue::OfText(id));
  return !query.Open()->Eof();
}

void TDbSessionStore::Move(TRequestSession& session, const std::string& newId,
                           const std::string& section, const TKeyValues& values) {
  TSessionFile moved = session.File;
  moved.SetInMemory(section, values);
  const int64_t created = CreatedOf(moved, 0);
  InTransaction(*connections_, [&](TDbConnection& connection) {
    // Locked first, so that the delete below also removes what a writer
    // that held the lock before stored.
    if (session.Known) Claim(connection, session.Id);
    Upsert(connection, newId, created, kSessionMainSection, moved.Values(kSessionMainSection));
    if (!EqualsNoCase(section, kSessionMainSection)) {
      Upsert(connection, newId, created, section, moved.Values(section));
    }
    DeleteSession(connection, config_.SessionTable, session.Id);
  });
  session.File = std::move(moved);
  session.Id = newId;
}

bool UsesSessionTable(const TConfigJson& config) { return config.SessionStore == "database"; }

std::unique_ptr<TSessionStore> MakeSessionStore(const TConfigJson& config) {
  if (UsesSessionTable(config)) return std::make_unique<TDbSessionStore>(config);
  return std::make_unique<TFileSessionStore>(config);
}

std::vector<std::string> SessionTableDdl(const std::string& driver, const std::string& table) {
  RequirePlainTableName(table);
  const TDialect dialect = DialectOf(driver);
  const bool sqlServer = dialect == TDialect::SqlServer;
  const std::string text = sqlServer ? "NVARCHAR" : "VARCHAR";
  const std::string longText = sqlServer ? "NVARCHAR(MAX)" : "TEXT";
  const std::string engine = dialect == TDialect::MariaDb ? " ENGINE=InnoDB" : "";
  // The index name has no schema prefix.
  const std::string indexName = table.substr(table.find('.') + 1) + "_created";
  return {
      "CREATE TABLE " + table + " (session_id " + text + "(32) NOT NULL, section_name " + text +
          "(64) NOT NULL, key_name " + text + "(128) NOT NULL, key_value " + longText +
          " NOT NULL, created BIGINT NOT NULL,"
          " PRIMARY KEY (session_id, section_name, key_name))" +
          engine,
      "CREATE INDEX " + indexName + " ON " + table + " (created)",
      "INSERT INTO " + table +
          " (session_id, section_name, key_name, key_value, created)"
          " VALUES ('" +
          kSweepRowId + "', '', '', '', 0)",
  };
}

void CreateSessionTable(TDbConnection& connection, const std::string& driver,
                        const std::string& table) {
  const std::vector<std::string> statements = SessionTableDdl(driver, table);
  connection.StartTransaction();
  for (const std::string& statement : statements) Execute(connection, statement, {});
  connection.Commit();
}

bool SessionTableExists(TDbConnection& connection, const std::string& table) {
  try {
    TDbQuery query(connection,
                   "SELECT COUNT(*) FROM " + RequirePlainTableName(table) + " WHERE 1 = 0");
    query.Open();
    return true;
  } catch (const TDbError&) {
    return false;
  }
}

std::optional<int64_t> SweepSessionTable(TDbConnection& connection, const std::string& table,
                                         int64_t lifeTime, int64_t now) {
  RequirePlainTableName(table);
  connection.StartTransaction();
  // The claim: of instances sweeping at once, the first moves the sweep
  // row's time on and holds its row lock until it commits; the others then
  // find the time too recent and skip.
  const int64_t claimed =
      Execute(connection,
              "UPDATE " + table + " SET created = :now WHERE session_id = '" + kSweepRowId +
                  "' AND created <= :before",
              {{"now", std::to_string(now)}, {"before", std::to_string(now - kSweepClaimSeconds)}});
  if (claimed == 0) {
    connection.Rollback();
    return std::nullopt;
  }
  const int64_t deleted = Execute(
      connection,
      "DELETE FROM " + table + " WHERE created < :cutoff AND session_id <> '" + kSweepRowId + "'",
      {{"cutoff", std::to_string(now - lifeTime)}});
  connection.Commit();
  return deleted;
}

}  // namespace tesk
