#include "db/sqlite.h"

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/textforms.h"
#include "util/textutil.h"

namespace tesk {

namespace {

struct TSqliteDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using TSqlite = std::unique_ptr<sqlite3, TSqliteDeleter>;

struct TStmtDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using TStmt = std::unique_ptr<sqlite3_stmt, TStmtDeleter>;

[[noreturn]] void ThrowError(sqlite3* db) { throw TDbError(sqlite3_errmsg(db)); }

// Runs statements that take no parameters and whose rows are not needed.
void Run(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ThrowError(db);
}

// A name as a quoted SQL identifier.
std::string QuotedName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The first column of every row of sql.
std::vector<std::string> FirstColumn(sqlite3* db, const char* sql, int column = 0) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) ThrowError(db);
  TStmt stmt(raw);
  std::vector<std::string> values;
  int status;
  while ((status = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt.get(), column);
    values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  if (status != SQLITE_DONE) ThrowError(db);
  return values;
}

// The text form of a column of the current row, by its storage class.
std::string ColumnText(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return FormatFloat(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      const int length = sqlite3_column_bytes(stmt, column);
      return length > 0 ? std::string(bytes, static_cast<size_t>(length)) : std::string();
    }
    default:  // NULL
      return {};
  }
}

// Whether a result column comes from a table column declared boolean.
bool DeclaredBoolean(sqlite3_stmt* stmt, int column) {
  const char* declared = sqlite3_column_decltype(stmt, column);
  return declared != nullptr && ToLowerAscii(declared).find("bool") != std::string::npos;
}

// The typed form of a column of the current row: by its storage class, and
// an integer in a column declared boolean as true or false.
TTypedValue ColumnTyped(sqlite3_stmt* stmt, int column, bool declaredBoolean) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: {
      const sqlite3_int64 value = sqlite3_column_int64(stmt, column);
      if (declaredBoolean) return TypedBoolean(value != 0);
      return TypedNumber(std::to_string(value));
    }
    case SQLITE_FLOAT:
      return TypedDouble(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT:
      return TypedString(ColumnText(stmt, column));
    case SQLITE_BLOB:
      return TypedBinary(ColumnText(stmt, column));
    default:  // NULL
      return {};
  }
}

class TSqliteRows : public TFetchedRows {
 public:
  // Steps the bound statement to its first row (or its end).
  TSqliteRows(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {
    std::vector<std::string> columns;
    const int count = sqlite3_column_count(stmt_);
    for (int i = 0; i < count; ++i) columns.emplace_back(sqlite3_column_name(stmt_, i));
    Start(std::move(columns));
  }
  // Resetting ends the statement's read of the database.
  ~TSqliteRows() override { sqlite3_reset(stmt_); }

  // The statement stays on the row last fetched until the next step.
  TTypedValue Typed(size_t column) const override {
    if (booleans_.empty()) {  // looked up once, and only for typed answers
      for (size_t i = 0; i < Columns().size(); ++i) {
        booleans_.push_back(DeclaredBoolean(stmt_, static_cast<int>(i)));
      }
    }
    return ColumnTyped(stmt_, static_cast<int>(column), booleans_[column]);
  }

 protected:
  // A statement without result columns (an insert run as a read) is still
  // stepped, so that it runs.
  bool FetchRow(std::vector<std::string>& row) override {
    const int status = sqlite3_step(stmt_);
    if (status == SQLITE_DONE) return false;
    if (status != SQLITE_ROW) ThrowError(db_);
    row.clear();
    for (size_t i = 0; i < Columns().size(); ++i) {
      row.push_back(ColumnText(stmt_, static_cast<int>(i)));
    }
    return true;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  mutable std::vector<bool> booleans_;  // per column: declared boolean
};

// A statement the connection keeps prepared; this object only runs it.
class TSqliteStatement : public TDbStatement {
 public:
  TSqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // Ends a read still in progress, so that the kept statement holds no lock.
  ~TSqliteStatement() override { sqlite3_reset(stmt_); }
  TSqliteStatement(const TSqliteStatement&) = delete;
  TSqliteStatement& operator=(const TSqliteStatement&) = delete;

  std::unique_ptr<TDbRows> Open(const std::vector<TDbValue>& values) override {
    Bind(values);
    return std::make_unique<TSqliteRows>(db_, stmt_);
  }

  // Counts the rows the statement itself changed (not those of triggers); a
  // statement that changes no rows, such as a CREATE, counts 0.
  int64_t Execute(const std::vector<TDbValue>& values) override {
    Bind(values);
    const sqlite3_int64 before = sqlite3_total_changes64(db_);
    int status;
    while ((status = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    sqlite3_reset(stmt_);
    if (status != SQLITE_DONE) ThrowError(db_);
    return sqlite3_total_changes64(db_) == before ? 0 : sqlite3_changes64(db_);
  }

 private:
  // Parameter i of the parsed statement is ?(i + 1). Booleans are the
  // integers 1 and 0, which is how SQLite stores them.
  void Bind(const std::vector<TDbValue>& values) {
    sqlite3_stmt* stmt = stmt_;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const int count = sqlite3_bind_parameter_count(stmt);
    for (int i = 0; i < count && static_cast<size_t>(i) < values.size(); ++i) {
      const TDbValue& value = values[static_cast<size_t>(i)];
      int status = SQLITE_OK;
      switch (value.Kind) {
        case TDbValue::TKind::Null:
          status = sqlite3_bind_null(stmt, i + 1);
          break;
        case TDbValue::TKind::Text:
          status = sqlite3_bind_text64(stmt, i + 1, value.Text.data(), value.Text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        case TDbValue::TKind::Int32:
          status = sqlite3_bind_int(stmt, i + 1, value.Int);
          break;
        case TDbValue::TKind::Boolean:
          status = sqlite3_bind_int(stmt, i + 1, value.Bool ? 1 : 0);
          break;
      }
      if (status != SQLITE_OK) ThrowError(db_);
    }
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class TSqliteConnection : public TDbConnection {
 public:
  explicit TSqliteConnection(TSqlite db) : db_(std::move(db)) {}
  // Closing would roll back too; doing it first keeps the order plain.
  ~TSqliteConnection() override {
    try {
      Rollback();
    } catch (const TDbError&) {
      // closing the handle below ends the transaction all the same
    }
  }

  void StartTransaction() override { Run(db_.get(), "BEGIN"); }
  void Commit() override { Run(db_.get(), "COMMIT"); }
  void Rollback() override {
    if (!sqlite3_get_autocommit(db_.get())) Run(db_.get(), "ROLLBACK");
  }

  // SQLite's session state: attached databases, temporary tables, views and
  // triggers, and the busy timeout a statement may have changed.
  void ResetSession() override {
    Rollback();
    sqlite3* db = db_.get();
    for (const std::string& name : FirstColumn(db, "PRAGMA database_list", 1)) {
      if (name != "main" && name != "temp") Run(db, ("DETACH " + QuotedName(name)).c_str());
    }
    // Views and triggers first: they may name the tables.
    for (const std::string type : {"view", "trigger", "table"}) {
      const std::string list = "SELECT name FROM temp.sqlite_schema WHERE type = '" + type + "'";
      for (const std::string& name : FirstColumn(db, list.c_str())) {
        Run(db, ("DROP " + type + " IF EXISTS temp." + QuotedName(name)).c_str());
      }
    }
    sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
    // Between requests no statement object is left, so the kept ones may go.
    if (statements_.size() > kKeptStatements) statements_.clear();
  }

  // Only one statement may be given, as with the server connectors: text
  // after the first statement that is more than blanks and comments is
  // refused rather than silently left unrun.
  // A text prepared before is taken from the kept statements.
  std::unique_ptr<TDbStatement> Prepare(const TParsedStatement& statement) override {
    std::string text = statement.Render([](size_t parameter, size_t) {
      std::string mark = "?";
      return mark += std::to_string(parameter + 1);
    });
    TStmt& kept = statements_[text];
    if (!kept) {
      try {
        kept = PrepareOne(text);
      } catch (...) {
        statements_.erase(text);
        throw;
      }
    }
    return std::make_unique<TSqliteStatement>(db_.get(), kept.get());
  }

 private:
  // Statements kept prepared at most (after a request; more are dropped).
  static constexpr size_t kKeptStatements = 256;

  TStmt PrepareOne(const std::string& text) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db_.get(), text.c_str(), static_cast<int>(text.size()),
                           SQLITE_PREPARE_PERSISTENT, &raw, &tail) != SQLITE_OK) {
      ThrowError(db_.get());
    }
    TStmt stmt(raw);
    if (!stmt) throw TDbError("the statement is empty");
    sqlite3_stmt* rest = nullptr;
    const int restStatus = sqlite3_prepare_v2(db_.get(), tail, -1, &rest, nullptr);
    TStmt ownedRest(rest);
    if (restStatus != SQLITE_OK || ownedRest) {
      throw TDbError("only one statement may be given; found more after: " +
                     std::string(text.c_str(), tail));
    }
    return stmt;
  }

  TSqlite db_;
  // Declared after the handle, so that they are finalised before it closes.
  std::unordered_map<std::string, TStmt> statements_;
};

// Opens the existing file and sets the connection up. Throws TDbError.
TSqlite OpenFile(const std::string& path) {
  if (path.empty()) throw TDbError("no database file is configured (DB database is empty)");
  sqlite3* raw = nullptr;
  const int status = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  TSqlite db(raw);
  if (!db) throw TDbError("out of memory while opening " + path);
  if (status != SQLITE_OK) throw TDbError(std::string(sqlite3_errmsg(db.get())) + ": " + path);
  // The timeout is set first so that switching the journal mode waits too.
  sqlite3_busy_timeout(db.get(), static_cast<int>(kBusyTimeout.count()));
  // Reading the journal mode is the first access to the file: a file that is
  // no database fails here, at connection time. Two connections switching
  // a fresh file at once can deadlock on its locks, and SQLite then answers
  // "database is locked" at once instead of waiting; this process's
  // connections therefore switch one after the other.
  static std::mutex switching;
  std::vector<std::string> mode;
  {
    std::lock_guard<std::mutex> lock(switching);
    mode = FirstColumn(db.get(), "PRAGMA journal_mode=WAL");
  }
  if (mode.empty() || mode[0] != "wal") {
    throw TDbError("cannot switch " + path + " to write-ahead logging (journal mode " +
                   (mode.empty() ? std::string("unknown") : mode[0]) + ")");
  }
  return db;
}

}  // namespace

std::unique_ptr<TDbConnection> ConnectSqlite(const TDBJson& db) {
  return std::make_unique<TSqliteConnection>(OpenFile(db.database));
}

}  // namespace tesk
