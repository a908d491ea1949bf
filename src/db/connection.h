// The database access layer: one interface for every database server, a
// connector per client library chosen from the configured driver word, and
// the connection source that hands connections to requests.
//
//   TConnectionSource  hands out a connection per request and takes it back
//   TDbConnection      one open connection: transaction, prepare, reset
//   TDbStatement       one prepared statement: run with values, or execute
//   TDbRows            the rows of a run statement; the first is current
//   TDbQuery           a statement text with named parameters and their values
//
// Lifetimes: rows must go before their statement, a statement before its
// connection. Every object closes its client-library handle on destruction,
// errors and exceptions included. Destroying a connection disconnects; the
// server rolls back a transaction that is still open.
//
// Errors: every failure of the client library throws TDbError whose what()
// is the client's error text (never a password).
//
// Thread safety: a connection and everything made from it belong to one
// thread at a time. Connections of different threads are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/configjson.h"
#include "db/placeholders.h"
#include "db/textforms.h"

namespace tesk {

class TDbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by the run of a statement whose preparation was put off until then
// (see TDbConnection::PrepareOnRun) for what preparing it at once would have
// thrown: the server rejected it, or the transaction could not be started.
class TDbPrepareError : public TDbError {
 public:
  using TDbError::TDbError;
};

// A parameter value. A parameter that nothing binds is NULL.
struct TDbValue {
  enum class TKind { Null, Text, Int32, Boolean };
  TKind Kind = TKind::Null;
  std::string Text;
  int32_t Int = 0;
  bool Bool = false;

  static TDbValue OfText(std::string value) { return {TKind::Text, std::move(value), 0, false}; }
  static TDbValue OfInt32(int32_t value) { return {TKind::Int32, {}, value, false}; }
  static TDbValue OfBoolean(bool value) { return {TKind::Boolean, {}, 0, value}; }
};

// The rows of a run statement. A statement that returns no rows has no
// columns and is at its end at once.
class TDbRows {
 public:
  virtual ~TDbRows() = default;
  const std::vector<std::string>& Columns() const { return columns_; }
  // Whether the current position is past the last row.
  virtual bool Eof() const = 0;
  // The current row's value of column in its text form (NULL gives "").
  // REQUIRES: !Eof() and column < Columns().size().
  virtual const std::string& Value(size_t column) const = 0;
  // The current row's value of column with its type, for answers that keep
  // the types. Computed on each call from the row as fetched.
  // REQUIRES: as for Value. Throws TDbError.
  virtual TTypedValue Typed(size_t column) const = 0;
  // Moves to the next row. Throws TDbError.
  virtual void Next() = 0;

 protected:
  // Records the column names; throws TDbError when two are equal (ASCII
  // letter case ignored), since names are the keys of a row.
  void SetColumns(std::vector<std::string> columns);

 private:
  std::vector<std::string> columns_;
};

// Rows fetched one at a time into a row of text forms: connectors implement
// FetchRow and call Start once the columns are known.
class TFetchedRows : public TDbRows {
 public:
  bool Eof() const override { return !hasRow_; }
  const std::string& Value(size_t column) const override { return row_[column]; }
  void Next() override { hasRow_ = FetchRow(row_); }

 protected:
  // Records the columns (see SetColumns) and fetches the first row.
  void Start(std::vector<std::string> columns) {
    SetColumns(std::move(columns));
    Next();
  }
  // Fills row with the next row's text forms, one per column; false when
  // there is none. Throws TDbError.
  virtual bool FetchRow(std::vector<std::string>& row) = 0;

 private:
  bool hasRow_ = false;
  std::vector<std::string> row_;
};

class TDbStatement {
 public:
  virtual ~TDbStatement() = default;
  // Runs the statement with one value per parameter of the parsed statement
  // and returns its rows. Throws TDbError.
  virtual std::unique_ptr<TDbRows> Open(const std::vector<TDbValue>& values) = 0;
  // Runs the statement and returns the number of rows the server reports as
  // affected. Throws TDbError.
  virtual int64_t Execute(const std::vector<TDbValue>& values) = 0;
};

class TDbConnection {
 public:
  virtual ~TDbConnection() = default;
  // Opens a transaction; a connector may send it together with the next
  // command, whose errors then include the transaction's.
  virtual void StartTransaction() = 0;
  // How the transaction ends after the statement's run (see EndWithNextRun).
  enum class TRunEnd { Commit, Rollback };
  // Lets the connector send the end of the open transaction together with
  // the next statement run, which saves a round trip. After that run Commit
  // (or Rollback) sends nothing and throws what the end failed with.
  virtual void EndWithNextRun(TRunEnd end) { (void)end; }
  virtual void Commit() = 0;
  // Ends the open transaction, if there is one, without keeping its work.
  virtual void Rollback() = 0;
  // Prepares statement in the server's own parameter form. Throws TDbError
  // when the server rejects it.
  virtual std::unique_ptr<TDbStatement> Prepare(const TParsedStatement& statement) = 0;
  // Like Prepare, but a connector may put the preparation off until the
  // statement first runs and send both (with a transaction start still
  // waiting to go out) in one round trip. That run then throws
  // TDbPrepareError for what Prepare would have thrown.
  virtual std::unique_ptr<TDbStatement> PrepareOnRun(const TParsedStatement& statement) {
    return Prepare(statement);
  }
  // Ends the open transaction, if there is one, without keeping its work and
  // clears what a request may have left in the session (temporary tables,
  // variables, locks) so that another request can use the connection. A
  // connector may keep its own prepared statements, and may send the reset
  // without waiting for its answer, which it then reads in IsAlive or
  // before its next command. Throws TDbError.
  virtual void ResetSession() = 0;
  // Whether the connection still looks usable (a pool calls it before
  // handing out a kept connection): at most the answer to a reset sent
  // earlier is read, nothing is asked. A connector that cannot tell answers
  // true.
  virtual bool IsAlive() { return true; }
};

// Whether statement text starts with a word that reads or changes rows
// ("select", "insert", "update", "delete", "with", "values"), so that by
// itself it acts on nothing else of the session. Anything else (SET,
// PREPARE, LISTEN, CREATE, CALL, ...) needs a full session reset after it.
// What functions the statement calls may do is not looked at.
bool IsPlainStatement(std::string_view text);

// Opens a connection with the settings of db, choosing the connector from
// db.driver exactly as written ("mysql", "mysql5.6", "mysql5.5", "mysql5.1",
// "mysql5.0", "postgre", "mssql", "sqlite"). Throws TDbError: for any other
// driver word the text is: Unknown connector type: ""
std::unique_ptr<TDbConnection> OpenConnection(const TDBJson& db);

// Every driver word that names a connector, in table order.
std::vector<std::string_view> DriverWords();

// Hands out connections to requests and takes them back.
//
// Thread safety: implementations are safe on any number of threads.
class TConnectionSource {
 public:
  virtual ~TConnectionSource() = default;
  // A connection for one request, with no transaction open. Throws TDbError.
  virtual std::unique_ptr<TDbConnection> Acquire() = 0;
  // Takes a connection back at the end of a request. reusable is false when
  // any step on it failed.
  virtual void Release(std::unique_ptr<TDbConnection> connection, bool reusable) noexcept = 0;
  // Closes the connections kept for later requests (at shutdown); those in
  // use are closed when they come back, and Acquire fails from now on.
  virtual void Close() noexcept {}
};

// Connects for every request and disconnects when it is given back.
class TDirectConnectionSource : public TConnectionSource {
 public:
  explicit TDirectConnectionSource(TDBJson db) : db_(std::move(db)) {}
  std::unique_ptr<TDbConnection> Acquire() override { return OpenConnection(db_); }
  void Release(std::unique_ptr<TDbConnection> connection, bool reusable) noexcept override;

 private:
  const TDBJson db_;
};

// A connection taken from a source for one request; gives it back on
// destruction. A lease on which any step failed is given back as not
// reusable.
class TConnectionLease {
 public:
  TConnectionLease(TConnectionSource& source, std::unique_ptr<TDbConnection> connection)
      : source_(source), connection_(std::move(connection)) {}
  ~TConnectionLease() { source_.Release(std::move(connection_), reusable_); }
  TConnectionLease(const TConnectionLease&) = delete;
  TConnectionLease& operator=(const TConnectionLease&) = delete;

  TDbConnection& operator*() const { return *connection_; }
  TDbConnection* operator->() const { return connection_.get(); }
  void MarkFailed() { reusable_ = false; }

 private:
  TConnectionSource& source_;
  std::unique_ptr<TDbConnection> connection_;
  bool reusable_ = true;
};

// A statement with named parameters and the values bound to them. Made
// empty (no statement, no parameters) or prepared on a connection.
class TDbQuery {
 public:
  // When the statement is prepared: at once, or with its first run (see
  // TDbConnection::PrepareOnRun).
  enum class TPrepare { Now, OnRun };

  TDbQuery() = default;
  // Parses sql and prepares it on connection. Throws TDbError.
  TDbQuery(TDbConnection& connection, std::string_view sql, TPrepare when = TPrepare::Now);
  // Prepares a statement parsed beforehand (a route's, parsed when its file
  // was loaded). Throws TDbError.
  TDbQuery(TDbConnection& connection, std::shared_ptr<const TParsedStatement> statement,
           TPrepare when);

  // Sets the named parameter (ASCII case-insensitive). Throws
  // std::invalid_argument with the text: Parameter "<name>" not found
  void SetParameter(std::string_view name, TDbValue value);
  // Sets the parameter the caller found by name in the parsed statement;
  // nothing, or a query with nothing prepared, throws as SetParameter does.
  void SetParameterAt(std::optional<size_t> index, std::string_view name, TDbValue value);

  // Run the prepared statement with the values set so far (NULL for the
  // rest). Throw TDbError, also when nothing was prepared.
  std::unique_ptr<TDbRows> Open();
  int64_t Execute();

 private:
  TDbStatement& Prepared();

  std::shared_ptr<const TParsedStatement> parsed_;  // set when prepared
  std::unique_ptr<TDbStatement> statement_;
  std::vector<TDbValue> values_;
};

}  // namespace tesk
