#include "db/mariadb.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/textforms.h"

namespace tesk {

namespace {

// Seconds a connection attempt may take before it fails.
constexpr unsigned int kConnectTimeoutSeconds = 10;

// The client library keeps process-wide state that must be set up once,
// before any thread connects.
void InitialiseClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

struct TMysqlDeleter {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
using TMysql = std::unique_ptr<MYSQL, TMysqlDeleter>;

struct TStmtDeleter {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using TStmt = std::unique_ptr<MYSQL_STMT, TStmtDeleter>;

struct TResDeleter {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using TRes = std::unique_ptr<MYSQL_RES, TResDeleter>;

[[noreturn]] void ThrowStmtError(MYSQL_STMT* stmt) { throw TDbError(mysql_stmt_error(stmt)); }

// ---------------------------------------------------------------------------
// Result columns: each is fetched into a buffer of the kind its type needs
// and then written in its text form.

enum class TColumnKind { Integer, Bit, Single, Double, Date, Time, DateTime, Bytes };

TColumnKind KindOf(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return TColumnKind::Integer;
    case MYSQL_TYPE_BIT:
      return TColumnKind::Bit;
    case MYSQL_TYPE_FLOAT:
      return TColumnKind::Single;
    case MYSQL_TYPE_DOUBLE:
      return TColumnKind::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return TColumnKind::Date;
    case MYSQL_TYPE_TIME:
      return TColumnKind::Time;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return TColumnKind::DateTime;
    default:  // decimals arrive as their exact text; strings and blobs as bytes
      return TColumnKind::Bytes;
  }
}

// What a typed answer makes of a column beyond its buffer kind.
enum class TTypedShape { AsFetched, Boolean, Decimal, Binary };

// BOOLEAN is TINYINT(1), and BIT(1) holds one; decimals arrive as text;
// strings of the binary character set are bytes.
TTypedShape ShapeOf(const MYSQL_FIELD& field) {
  constexpr unsigned int kBinaryCharset = 63;
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_BIT:
      return field.length == 1 ? TTypedShape::Boolean : TTypedShape::AsFetched;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return TTypedShape::Decimal;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return field.charsetnr == kBinaryCharset ? TTypedShape::Binary : TTypedShape::AsFetched;
    default:
      return TTypedShape::AsFetched;
  }
}

// What a text or byte value's buffer holds at first.
constexpr size_t kFirstValueBytes = 256;

struct TColumnBuffer {
  TColumnKind Kind = TColumnKind::Bytes;
  TTypedShape Shape = TTypedShape::AsFetched;
  bool Unsigned = false;
  int64_t Integer = 0;
  float Single = 0;
  double Double = 0;
  MYSQL_TIME Time{};
  std::vector<char> Bytes;
  unsigned long Length = 0;
  my_bool IsNull = 0;
  my_bool Error = 0;
};

TDateTimeParts PartsOf(const MYSQL_TIME& time) {
  return TDateTimeParts{static_cast<int>(time.year),
                        static_cast<int>(time.month),
                        static_cast<int>(time.day),
                        static_cast<int>(time.hour),
                        static_cast<int>(time.minute),
                        static_cast<int>(time.second),
                        static_cast<int>(time.second_part) * 1000};
}

// A BIT value arrives as big-endian bytes.
uint64_t BitValue(const char* bytes, unsigned long length) {
  uint64_t value = 0;
  for (unsigned long i = 0; i < length; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::string ColumnText(const TColumnBuffer& column) {
  if (column.IsNull) return {};
  switch (column.Kind) {
    case TColumnKind::Integer:
      return column.Unsigned ? std::to_string(static_cast<uint64_t>(column.Integer))
                             : std::to_string(column.Integer);
    case TColumnKind::Bit:
      return std::to_string(BitValue(column.Bytes.data(), column.Length));
    case TColumnKind::Single:
      return FormatSingle(column.Single);
    case TColumnKind::Double:
      return FormatFloat(column.Double);
    case TColumnKind::Date:
      return FormatDate(PartsOf(column.Time));
    case TColumnKind::Time:
      return FormatDuration(PartsOf(column.Time), column.Time.neg);
    case TColumnKind::DateTime:
      return FormatDateTime(PartsOf(column.Time));
    case TColumnKind::Bytes:
      return std::string(column.Bytes.data(), column.Length);
  }
  return {};
}

TTypedValue ColumnTyped(const TColumnBuffer& column) {
  if (column.IsNull) return {};
  switch (column.Shape) {
    case TTypedShape::Boolean:
      return TypedBoolean(ColumnText(column) != "0");
    case TTypedShape::Decimal:
      return TypedNumber(ColumnText(column));
    case TTypedShape::Binary:
      return TypedBinary(std::string_view(column.Bytes.data(), column.Length));
    case TTypedShape::AsFetched:
      break;
  }
  switch (column.Kind) {
    case TColumnKind::Integer:
    case TColumnKind::Bit:
      return TypedNumber(ColumnText(column));
    case TColumnKind::Single:
      return TypedSingle(column.Single);
    case TColumnKind::Double:
      return TypedDouble(column.Double);
    case TColumnKind::Date:
      return TypedString(IsoDate(PartsOf(column.Time)));
    case TColumnKind::Time:
      return TypedString(IsoDuration(PartsOf(column.Time), column.Time.neg));
    case TColumnKind::DateTime:
      return TypedString(IsoDateTime(PartsOf(column.Time)));
    case TColumnKind::Bytes:
      break;
  }
  return TypedString(ColumnText(column));
}

void BindColumn(const MYSQL_FIELD& field, TColumnBuffer& column, MYSQL_BIND& bind) {
  column.Kind = KindOf(field.type);
  column.Shape = ShapeOf(field);
  column.Unsigned = (field.flags & UNSIGNED_FLAG) != 0;
  bind.is_null = &column.IsNull;
  bind.length = &column.Length;
  bind.error = &column.Error;
  switch (column.Kind) {
    case TColumnKind::Integer:
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &column.Integer;
      bind.is_unsigned = column.Unsigned;
      return;
    case TColumnKind::Single:
      bind.buffer_type = MYSQL_TYPE_FLOAT;
      bind.buffer = &column.Single;
      return;
    case TColumnKind::Double:
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &column.Double;
      return;
    case TColumnKind::Date:
    case TColumnKind::Time:
    case TColumnKind::DateTime:
      bind.buffer_type = field.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : field.type;
      bind.buffer = &column.Time;
      bind.buffer_length = sizeof column.Time;
      return;
    case TColumnKind::Bit:
    case TColumnKind::Bytes:
      // Rows are fetched as they arrive, so no value's length is known
      // before: a longer value grows the buffer (see FetchLongValues).
      column.Bytes.resize(kFirstValueBytes);
      bind.buffer_type = field.type == MYSQL_TYPE_BIT ? MYSQL_TYPE_BIT : MYSQL_TYPE_STRING;
      bind.buffer = column.Bytes.data();
      bind.buffer_length = column.Bytes.size();
      return;
  }
}

class TMariaDbRows : public TFetchedRows {
 public:
  // Reads the executed statement's result set row by row as the server
  // sends it; the connection can run nothing else until the rows are gone.
  explicit TMariaDbRows(MYSQL_STMT* stmt) : stmt_(stmt) {
    TRes metadata(mysql_stmt_result_metadata(stmt_));
    if (!metadata) {  // a statement without a result set has no rows
      Start({});
      return;
    }
    const unsigned int count = mysql_num_fields(metadata.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(metadata.get());
    columns_.resize(count);
    binds_.assign(count, MYSQL_BIND{});
    std::vector<std::string> names;
    for (unsigned int i = 0; i < count; ++i) {
      BindColumn(fields[i], columns_[i], binds_[i]);
      names.emplace_back(fields[i].name, fields[i].name_length);
    }
    if (mysql_stmt_bind_result(stmt_, binds_.data())) ThrowStmtError(stmt_);
    Start(std::move(names));
  }
  // Rows still unread are read and dropped, which leaves the connection
  // ready for its next command.
  ~TMariaDbRows() override { mysql_stmt_free_result(stmt_); }

  // The buffers hold the row last fetched until the next fetch.
  TTypedValue Typed(size_t column) const override { return ColumnTyped(columns_[column]); }

 protected:
  bool FetchRow(std::vector<std::string>& row) override {
    if (columns_.empty()) return false;
    int status = mysql_stmt_fetch(stmt_);
    if (status == MYSQL_NO_DATA) return false;
    if (status == 1) ThrowStmtError(stmt_);
    if (status == MYSQL_DATA_TRUNCATED) FetchLongValues();
    row.clear();
    for (const TColumnBuffer& column : columns_) row.push_back(ColumnText(column));
    return true;
  }

  // Fetches again, into buffers grown to fit, the values of the current
  // row that did not fit; the grown buffers serve the rows after it too.
  void FetchLongValues() {
    bool grown = false;
    for (size_t i = 0; i < columns_.size(); ++i) {
      TColumnBuffer& column = columns_[i];
      if (!column.Error) continue;
      if (column.Kind != TColumnKind::Bytes && column.Kind != TColumnKind::Bit) {
        throw TDbError("a value was longer than announced");
      }
      column.Bytes.resize(column.Length + 1);
      MYSQL_BIND& bind = binds_[i];
      bind.buffer = column.Bytes.data();
      bind.buffer_length = column.Bytes.size();
      if (mysql_stmt_fetch_column(stmt_, &bind, static_cast<unsigned int>(i), 0)) {
        ThrowStmtError(stmt_);
      }
      grown = true;
    }
    if (grown && mysql_stmt_bind_result(stmt_, binds_.data())) ThrowStmtError(stmt_);
  }

  MYSQL_STMT* stmt_;
  std::vector<TColumnBuffer> columns_;
  std::vector<MYSQL_BIND> binds_;
};

// Statement handles a connection keeps at most (between requests; when
// there are more, all are closed).
constexpr size_t kKeptStatements = 256;

// The reset after a request whose statements acted on rows only: ends its
// transaction, releases the locks GET_LOCK took and forgets its last insert
// id.
constexpr std::string_view kClearSession = "ROLLBACK; DO RELEASE_ALL_LOCKS(), LAST_INSERT_ID(0)";

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// A new session with the settings of db, autocommit off. Throws TDbError.
TMysql OpenSession(const TDBJson& db) {
  InitialiseClientLibrary();
  TMysql mysql(mysql_init(nullptr));
  if (!mysql) throw TDbError("out of memory while connecting");
  unsigned int timeout = kConnectTimeoutSeconds;
  mysql_options(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (!db.charset.empty()) mysql_options(mysql.get(), MYSQL_SET_CHARSET_NAME, db.charset.c_str());
  const bool socketFile = db.host.starts_with("/");
  const char* host = socketFile ? "localhost" : OrNull(db.host);
  const char* socket = socketFile ? db.host.c_str() : nullptr;
  // Several statements per query serve the reset only; a route's statement
  // is always prepared, which takes one statement.
  if (!mysql_real_connect(mysql.get(), host, OrNull(db.user), db.password.c_str(),
                          OrNull(db.database), 0, socket, CLIENT_MULTI_STATEMENTS) ||
      mysql_autocommit(mysql.get(), 0)) {
    throw TDbError(mysql_error(mysql.get()));
  }
  return mysql;
}

// Whether a failed run never reached the server: writing it failed (the
// client library reports that as the server gone or as a write error, by
// version and path). A failed read is never taken for that: the statement
// may have run.
bool NeverSent(MYSQL_STMT* stmt) {
  const unsigned int code = mysql_stmt_errno(stmt);
  return code == CR_SERVER_GONE_ERROR || code == CR_ERR_NET_WRITE || code == ER_NET_ERROR_ON_WRITE;
}

// Whether a command failed because the session is gone: it could not be
// sent, or its answer could not be read.
bool SessionGone(MYSQL_STMT* stmt) {
  const unsigned int code = mysql_stmt_errno(stmt);
  return NeverSent(stmt) || code == CR_SERVER_LOST || code == CR_ERR_NET_READ;
}

// Whether the server knows RELEASE_ALL_LOCKS (MariaDB 10.5.2, MySQL 5.7.5).
bool CanReleaseAllLocks(MYSQL* mysql) {
  const unsigned long version = mysql_get_server_version(mysql);
  return mariadb_connection(mysql) ? version >= 100502 : version >= 50705;
}

// Runs with autocommit off, so that a request's first statement opens its
// transaction without a round trip of its own.
class TMariaDbConnection : public TDbConnection {
 public:
  // Connects with the settings of db. Throws TDbError.
  explicit TMariaDbConnection(const TDBJson& db)
      : db_(db), mysql_(OpenSession(db_)), keepsSession_(CanReleaseAllLocks(mysql_.get())) {}

  void StartTransaction() override { CollectReset(); }
  void Commit() override {
    CollectReset();
    transactionOpen_ = false;
    if (mysql_commit(mysql_.get())) ThrowError();
  }
  void Rollback() override {
    CollectReset();
    transactionOpen_ = false;
    if (mysql_rollback(mysql_.get())) ThrowError();
  }

  // After a request whose statements only act on rows, the session and the
  // prepared statements are kept: the transaction is rolled back and the
  // locks released, sent without waiting for the answer (read by IsAlive).
  // After any other statement, or on a server without RELEASE_ALL_LOCKS,
  // mysql_reset_connection clears everything (statements included).
  void ResetSession() override {
    CollectReset();
    transactionOpen_ = false;
    if (std::exchange(sessionCommand_, false) || !keepsSession_) return ResetInFull();
    if (statements_.size() > kKeptStatements) statements_.clear();
    if (mysql_send_query(mysql_.get(), kClearSession.data(), kClearSession.size())) ThrowError();
    resetPending_ = true;
  }

  // The server never speaks first: an idle connection with something to
  // read has been closed by the server.
  bool IsAlive() override {
    if (std::exchange(resetPending_, false) && !ReadResetAnswer()) return false;
    pollfd socket{static_cast<int>(mysql_get_socket(mysql_.get())), POLLIN, 0};
    return ::poll(&socket, 1, 0) == 0;
  }

  std::unique_ptr<TDbStatement> Prepare(const TParsedStatement& statement) override;
  std::unique_ptr<TDbStatement> PrepareOnRun(const TParsedStatement& statement) override;

  // Runs the kept statement text with binds, one per "?", preparing it in
  // the same round trip when this session has not prepared it yet, and
  // returns its handle. A transaction's first run that never reached the
  // server (the server had closed the session while it was idle) goes out
  // once more on a new session. Throws TDbPrepareError when the server
  // rejected the statement or the transaction could not start.
  MYSQL_STMT* Run(const std::string& text, std::vector<MYSQL_BIND>& binds);

 private:
  // The statement in the server's form: every parameter occurrence a "?".
  static std::string ServerText(const TParsedStatement& statement) {
    return statement.Render([](size_t, size_t) { return std::string("?"); });
  }

  static bool IsPrepared(MYSQL_STMT* stmt) {
    enum mysql_stmt_state state = MYSQL_STMT_INITTED;
    mysql_stmt_attr_get(stmt, STMT_ATTR_STATE, &state);
    return state >= MYSQL_STMT_PREPARED;
  }

  // The server text of statement, with a kept handle for it. A statement
  // that may set variables or act on the session otherwise makes the next
  // reset a full one.
  std::string Kept(const TParsedStatement& statement) {
    CollectReset();
    std::string text = ServerText(statement);
    if (!IsPlainStatement(text) || text.find('@') != std::string::npos) sessionCommand_ = true;
    TStmt& kept = statements_[text];
    if (!kept) kept = NewStmt();
    return text;
  }

  TStmt NewStmt() {
    TStmt stmt(mysql_stmt_init(mysql_.get()));
    if (!stmt) ThrowError();
    return stmt;
  }

  void ResetInFull() {
    statements_.clear();  // the reset drops them on the server
    if (mysql_reset_connection(mysql_.get()) || mysql_autocommit(mysql_.get(), 0)) ThrowError();
  }

  // Reads every result of the reset sent last; false when one failed.
  bool ReadResetAnswer() {
    int status = mysql_read_query_result(mysql_.get()) ? 1 : 0;
    while (status == 0) {
      TRes result(mysql_store_result(mysql_.get()));
      status = mysql_next_result(mysql_.get());
    }
    return status == -1;
  }

  // Used without a pool that reads it, the reset's answer is read before
  // anything else goes out.
  void CollectReset() {
    if (std::exchange(resetPending_, false) && !ReadResetAnswer()) ThrowError();
  }

  [[noreturn]] void ThrowError() { throw TDbError(mysql_error(mysql_.get())); }

  // A failed run's error: a rejected statement, or a server gone before
  // the run that opens the transaction, is a failure to start it, as it was
  // when START TRANSACTION went out on its own.
  [[noreturn]] void ThrowRunError(MYSQL_STMT* stmt) {
    if (!IsPrepared(stmt) || (!transactionOpen_ && SessionGone(stmt))) {
      throw TDbPrepareError(mysql_stmt_error(stmt));
    }
    ThrowStmtError(stmt);
  }

  // A new session in place of one the server closed; the statements
  // prepared in the old one are gone. False when connecting fails.
  bool Reconnect() {
    statements_.clear();
    try {
      mysql_ = OpenSession(db_);
    } catch (const TDbError&) {
      return false;
    }
    resetPending_ = false;
    return true;
  }

  const TDBJson db_;  // to connect again
  TMysql mysql_;
  const bool keepsSession_;
  // Declared after the connection, so that they are closed before it.
  std::unordered_map<std::string, TStmt> statements_;
  bool transactionOpen_ = false;  // a statement ran since the last end of a transaction
  bool sessionCommand_ = false;   // a statement since the last reset may have set variables
  bool resetPending_ = false;     // its answer is still to be read
};

// A statement of one connection, run through the connection's kept handle
// for its text.
class TMariaDbStatement : public TDbStatement {
 public:
  TMariaDbStatement(TMariaDbConnection& connection, std::string text,
                    std::vector<size_t> occurrences)
      : connection_(connection), text_(std::move(text)), occurrences_(std::move(occurrences)) {}

  std::unique_ptr<TDbRows> Open(const std::vector<TDbValue>& values) override {
    return std::make_unique<TMariaDbRows>(Run(values));
  }

  int64_t Execute(const std::vector<TDbValue>& values) override {
    MYSQL_STMT* stmt = Run(values);
    const auto affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
    // Rows a written statement returns are read and dropped, or the
    // connection could send nothing else.
    if (mysql_stmt_field_count(stmt) > 0 &&
        (mysql_stmt_store_result(stmt) || mysql_stmt_free_result(stmt))) {
      ThrowStmtError(stmt);
    }
    return affected;
  }

 private:
  // Binds the value of each "?" (a parameter's value once per occurrence)
  // and runs.
  MYSQL_STMT* Run(const std::vector<TDbValue>& values) {
    std::vector<MYSQL_BIND> binds(occurrences_.size(), MYSQL_BIND{});
    std::vector<signed char> flags(occurrences_.size());
    for (size_t i = 0; i < occurrences_.size(); ++i) {
      const TDbValue& value = values[occurrences_[i]];
      MYSQL_BIND& bind = binds[i];
      switch (value.Kind) {
        case TDbValue::TKind::Null:
          bind.buffer_type = MYSQL_TYPE_NULL;
          break;
        case TDbValue::TKind::Text:
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = const_cast<char*>(value.Text.data());
          bind.buffer_length = value.Text.size();
          break;
        case TDbValue::TKind::Int32:
          bind.buffer_type = MYSQL_TYPE_LONG;
          bind.buffer = const_cast<int32_t*>(&value.Int);
          break;
        case TDbValue::TKind::Boolean:
          flags[i] = value.Bool ? 1 : 0;
          bind.buffer_type = MYSQL_TYPE_TINY;
          bind.buffer = &flags[i];
          break;
      }
    }
    return connection_.Run(text_, binds);
  }

  TMariaDbConnection& connection_;
  std::string text_;
  std::vector<size_t> occurrences_;  // the parameter of each "?"
};

std::unique_ptr<TDbStatement> TMariaDbConnection::Prepare(const TParsedStatement& statement) {
  const std::string text = Kept(statement);
  // Preparing runs nothing: a session found closed is replaced and the
  // preparation sent again, unless a transaction would be lost with it.
  for (bool retried = false;; retried = true) {
    MYSQL_STMT* stmt = statements_[text].get();
    if (IsPrepared(stmt) || !mysql_stmt_prepare(stmt, text.data(), text.size())) break;
    TDbError error(mysql_stmt_error(stmt));
    if (!retried && SessionGone(stmt) && !transactionOpen_ && Reconnect()) {
      statements_[text] = NewStmt();
      continue;
    }
    statements_.erase(text);
    throw error;
  }
  return std::make_unique<TMariaDbStatement>(*this, text, statement.Occurrences());
}

std::unique_ptr<TDbStatement> TMariaDbConnection::PrepareOnRun(const TParsedStatement& statement) {
  return std::make_unique<TMariaDbStatement>(*this, Kept(statement), statement.Occurrences());
}

MYSQL_STMT* TMariaDbConnection::Run(const std::string& text, std::vector<MYSQL_BIND>& binds) {
  for (bool retried = false;; retried = true) {
    TStmt& kept = statements_[text];
    if (!kept) kept = NewStmt();
    MYSQL_STMT* stmt = kept.get();
    const bool prepared = IsPrepared(stmt);
    if (!prepared) {
      // Before preparation the library learns the number of "?" from here.
      unsigned int count = static_cast<unsigned int>(binds.size());
      mysql_stmt_attr_set(stmt, STMT_ATTR_PREBIND_PARAMS, &count);
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data())) ThrowStmtError(stmt);
    const bool failed = prepared ? mysql_stmt_execute(stmt) != 0
                                 : mariadb_stmt_execute_direct(stmt, text.data(), text.size()) != 0;
    if (!failed) {
      transactionOpen_ = true;
      return stmt;
    }
    if (!retried && !transactionOpen_ && NeverSent(stmt)) {
      TDbPrepareError error(mysql_stmt_error(stmt));  // the handle goes with the session
      if (Reconnect()) continue;
      throw error;
    }
    ThrowRunError(stmt);
  }
}

}  // namespace

std::unique_ptr<TDbConnection> ConnectMariaDb(const TDBJson& db) {
  return std::make_unique<TMariaDbConnection>(db);
}

}  // namespace tesk
