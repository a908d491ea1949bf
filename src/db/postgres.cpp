#include "db/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "db/textforms.h"

namespace tesk {

namespace {

// Type identifiers of the built-in types whose text form is converted.
enum TPgType : Oid {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kMoney = 790,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestampTz = 1184,
  kInterval = 1186,
  kTimeTz = 1266,
  kNumeric = 1700,
};

// Output settings that make the server's text forms predictable.
constexpr const char* kSessionOptions =
    "-c DateStyle=ISO,YMD -c IntervalStyle=postgres -c extra_float_digits=1 -c lc_monetary=C";

// Seconds a connection attempt may take before it fails.
constexpr const char* kConnectTimeout = "10";

struct TResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using TResult = std::unique_ptr<PGresult, TResultDeleter>;

struct TConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using TConn = std::unique_ptr<PGconn, TConnDeleter>;

// The first line of an error text; the lines after it only point into the
// statement.
std::string FirstLine(std::string text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string ErrorText(PGconn* conn) { return FirstLine(PQerrorMessage(conn)); }

// The error of a failed command: its result's text, else (no result, as when
// the connection broke) the connection's.
std::string ErrorText(PGconn* conn, const PGresult* result) {
  const char* text = result ? PQresultErrorMessage(result) : "";
  return *text ? FirstLine(text) : ErrorText(conn);
}

bool Succeeded(const PGresult* result) {
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Throws the connection's error unless result has one of the good states.
TResult Checked(PGconn* conn, PGresult* result) {
  TResult owned(result);
  if (!Succeeded(owned.get())) throw TDbError(ErrorText(conn, owned.get()));
  return owned;
}

// Several commands sent together and answered in one round trip: the
// connection is in pipeline mode from construction until the results are
// read. Commands up to a Sync form one implicit transaction, and the server
// skips the rest of it after a failed command.
//
// A pipeline whose results could not all be read (the connection broke)
// leaves the connection in pipeline mode, which the owner notices (see
// IsAlive) and closes.
class TPipeline {
 public:
  explicit TPipeline(PGconn* conn) : conn_(conn) {
    // Still in pipeline mode: an earlier pipeline broke off, and its results
    // would be taken for these.
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF || !PQenterPipelineMode(conn_)) {
      throw TDbError(ErrorText(conn_));
    }
  }
  ~TPipeline() { PQexitPipelineMode(conn_); }
  TPipeline(const TPipeline&) = delete;
  TPipeline& operator=(const TPipeline&) = delete;

  void Query(const char* sql) {
    Sent(PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0));
  }
  // The unnamed statement, as PQprepare makes it.
  void Prepare(const std::string& text, int parameterCount) {
    Sent(PQsendPrepare(conn_, "", text.c_str(), parameterCount, nullptr));
  }
  void RunPrepared(int parameterCount, const char* const* values) {
    Sent(PQsendQueryPrepared(conn_, "", parameterCount, values, nullptr, nullptr, 0));
  }
  void Sync() {
    if (!PQpipelineSync(conn_)) throw TDbError(ErrorText(conn_));
    steps_.push_back(kSync);
  }

  // Reads every result (the last step must be a Sync). Throws the first
  // failed command's error; else returns the last command's result.
  TResult Finish() {
    std::optional<std::string> error;
    TResult last;
    size_t command = 0;  // the command whose result comes next
    // The first failure is the one thrown; FailedCommand() tells whose it is.
    auto fail = [&](std::string text) {
      if (error) return;
      error = std::move(text);
      failedCommand_ = command;
    };
    for (const TStep step : steps_) {
      TResult result(PQgetResult(conn_));
      if (!result) {  // the connection broke: nothing more will come
        fail(ErrorText(conn_));
        break;
      }
      if (step == kSync) {
        if (PQresultStatus(result.get()) != PGRES_PIPELINE_SYNC) {
          fail(ErrorText(conn_, result.get()));
          break;
        }
        continue;
      }
      // Each command's results end with a null one.
      while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
      if (PQresultStatus(result.get()) != PGRES_PIPELINE_ABORTED && !Succeeded(result.get())) {
        fail(ErrorText(conn_, result.get()));
      } else if (!error) {
        last = std::move(result);
      }
      ++command;
    }
    if (error) throw TDbError(*error);
    return last;
  }

  // The command (counted from 0) whose failure Finish or a send threw.
  size_t FailedCommand() const { return failedCommand_; }

 private:
  enum TStep { kCommand, kSync };

  void Sent(int ok) {
    if (!ok) throw TDbError(ErrorText(conn_));  // nothing was answered: command 0 failed
    steps_.push_back(kCommand);
  }

  PGconn* conn_;
  std::vector<TStep> steps_;
  size_t failedCommand_ = 0;
};

// ---------------------------------------------------------------------------
// Text forms of the server's ISO output.

// Reads "YYYY-MM-DD" at the start of text (a " BC" anywhere makes the year
// negative). False when text does not start that way.
bool ReadDate(const char* text, TDateTimeParts& parts) {
  if (std::sscanf(text, "%d-%d-%d", &parts.Year, &parts.Month, &parts.Day) != 3) return false;
  if (std::string_view(text).find(" BC") != std::string_view::npos) parts.Year = -parts.Year;
  return true;
}

// Reads "hh:mm:ss" (fractions and zones after it ignored).
bool ReadTime(const char* text, TDateTimeParts& parts) {
  return std::sscanf(text, "%d:%d:%d", &parts.Hour, &parts.Minute, &parts.Second) == 3;
}

std::string DateText(const char* text) {
  TDateTimeParts parts;
  return ReadDate(text, parts) ? FormatDate(parts) : text;  // "infinity" stays
}

std::string TimeText(const char* text) {
  TDateTimeParts parts;
  return ReadTime(text, parts) ? FormatTime(parts) : text;
}

std::string TimestampText(const char* text) {
  TDateTimeParts parts;
  const char* clock = std::strchr(text, ' ');
  if (!ReadDate(text, parts) || clock == nullptr || !ReadTime(clock + 1, parts)) return text;
  return FormatDateTime(parts);
}

// An interval of days and a clock part ("1 day 02:03:04", "-05:00:00") as a
// time with hours counted past 24; one with years or months stays as sent.
std::string IntervalText(const char* text) {
  std::string_view view(text);
  if (view.find("mon") != std::string_view::npos || view.find("year") != std::string_view::npos) {
    return text;
  }
  int days = 0;
  const char* clock = text;
  if (view.find("day") != std::string_view::npos) {
    days = std::atoi(text);
    const char* space = std::strchr(std::strchr(text, ' ') + 1, ' ');
    clock = space ? space + 1 : "00:00:00";
  }
  bool negative = *clock == '-';
  TDateTimeParts parts;
  if (!ReadTime(negative ? clock + 1 : clock, parts)) return text;
  parts.Hour += std::abs(days) * 24;
  return FormatDuration(parts, negative || days < 0);
}

// "-$1,234.56" in the C monetary locale: the number without its symbols.
std::string MoneyDigits(const char* text) {
  std::string digits;
  for (const char* c = text; *c; ++c) {
    if ((*c >= '0' && *c <= '9') || *c == '.' || *c == '-') digits += *c;
  }
  return digits;
}

std::string MoneyText(const char* text) {
  return FormatFloat(std::strtod(MoneyDigits(text).c_str(), nullptr));
}

std::string ByteaText(const char* text) {
  size_t length = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
  if (bytes == nullptr) throw TDbError("out of memory while reading a bytea value");
  std::string value(reinterpret_cast<const char*>(bytes), length);
  PQfreemem(bytes);
  return value;
}

std::string ValueText(Oid type, const char* text) {
  switch (type) {
    case kBool:
      return FormatBoolean(text[0] == 't');
    case kFloat4:
      return FormatSingle(std::strtof(text, nullptr));
    case kFloat8:
      return FormatFloat(std::strtod(text, nullptr));
    case kMoney:
      return MoneyText(text);
    case kDate:
      return DateText(text);
    case kTime:
    case kTimeTz:
      return TimeText(text);
    case kInterval:
      return IntervalText(text);
    case kTimestamp:
    case kTimestampTz:
      return TimestampText(text);
    case kBytea:
      return ByteaText(text);
    default:  // integers, numeric, text kinds: the server's text as it is
      return text;
  }
}

// ---------------------------------------------------------------------------
// Typed forms of the server's ISO output.

// The server's ISO text of a date or time with "T" between date and time
// and its zone ("+02", "-05:30") as a full offset ("+02:00", "-05:30").
// Dates before the common era and the infinities keep the server's text.
std::string IsoFromServer(std::string text, bool hasDate) {
  if (text.find(" BC") != std::string::npos || text.find("infinity") != std::string::npos) {
    return text;
  }
  const size_t clock = hasDate ? text.find(' ') : 0;
  if (clock == std::string::npos) return text;
  if (hasDate) text[clock] = 'T';
  const size_t zone = text.find_first_of("+-", clock);
  if (zone != std::string::npos && text.size() - zone == 3) text += ":00";
  return text;
}

TTypedValue TypedValue(Oid type, const char* text) {
  switch (type) {
    case kBool:
      return TypedBoolean(text[0] == 't');
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
    case kNumeric:
      return TypedNumber(text);
    case kFloat4:
      return TypedSingle(std::strtof(text, nullptr));
    case kFloat8:
      return TypedDouble(std::strtod(text, nullptr));
    case kMoney:
      return TypedNumber(MoneyDigits(text));
    case kDate:
    case kTimestamp:
    case kTimestampTz:
      return TypedString(IsoFromServer(text, true));
    case kTime:
    case kTimeTz:
      return TypedString(IsoFromServer(text, false));
    case kInterval:
      return TypedString(IntervalText(text));
    case kBytea:
      return TypedBinary(ByteaText(text));
    default:  // text kinds and the rest: the server's text as it is
      return TypedString(text);
  }
}

// ---------------------------------------------------------------------------

class TPostgresRows : public TFetchedRows {
 public:
  explicit TPostgresRows(TResult result) : result_(std::move(result)) {
    const int count = PQnfields(result_.get());
    std::vector<std::string> columns;
    for (int i = 0; i < count; ++i) columns.emplace_back(PQfname(result_.get(), i));
    Start(std::move(columns));
  }

  // The current row is the one before nextRow_.
  TTypedValue Typed(size_t column) const override {
    PGresult* result = result_.get();
    const int field = static_cast<int>(column);
    if (PQgetisnull(result, nextRow_ - 1, field)) return {};
    return TypedValue(PQftype(result, field), PQgetvalue(result, nextRow_ - 1, field));
  }

 protected:
  bool FetchRow(std::vector<std::string>& row) override {
    PGresult* result = result_.get();
    if (nextRow_ >= PQntuples(result)) return false;
    const int count = PQnfields(result);
    row.assign(static_cast<size_t>(count), std::string());
    for (int i = 0; i < count; ++i) {
      if (PQgetisnull(result, nextRow_, i)) continue;
      row[static_cast<size_t>(i)] = ValueText(PQftype(result, i), PQgetvalue(result, nextRow_, i));
    }
    ++nextRow_;
    return true;
  }

 private:
  TResult result_;
  int nextRow_ = 0;
};

class TPostgresConnection : public TDbConnection {
 public:
  TPostgresConnection(TConn conn, std::string_view typeName)
      : conn_(std::move(conn)), typeName_(typeName) {}

  std::string_view TypeName() const override { return typeName_; }

  // BEGIN waits to go out with the next command, which saves it a round
  // trip of its own.
  void StartTransaction() override { beginPending_ = true; }
  void Commit() override {
    if (beginPending_) {
      beginPending_ = false;  // nothing ran: there is nothing to keep
      return;
    }
    Run("COMMIT");
  }
  void Rollback() override {
    beginPending_ = false;
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) Run("ROLLBACK");
  }
  // One round trip. DISCARD ALL refuses to run inside a transaction block,
  // but the server ends the transaction at the ROLLBACK itself, not at the
  // Sync, so DISCARD ALL runs on its own after it.
  void ResetSession() override {
    beginPending_ = false;
    const bool inTransaction = PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
    Exchange(
        [&](TPipeline& pipeline) {
          if (inTransaction) pipeline.Query("ROLLBACK");
          pipeline.Query("DISCARD ALL");
        },
        0);
  }

  // An idle connection has nothing to read; when it has, the server ended
  // it or sent a notice, and reading tells which.
  bool IsAlive() override {
    if (PQstatus(conn_.get()) != CONNECTION_OK) return false;
    if (PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF) return false;  // a pipeline broke off
    pollfd socket{PQsocket(conn_.get()), POLLIN, 0};
    int ready = ::poll(&socket, 1, 0);
    if (ready == 0) return true;
    return ready > 0 && PQconsumeInput(conn_.get()) && PQstatus(conn_.get()) == CONNECTION_OK;
  }

  std::unique_ptr<TDbStatement> Prepare(const TParsedStatement& statement) override;
  std::unique_ptr<TDbStatement> PrepareOnRun(const TParsedStatement& statement) override;

  // Runs the unnamed statement with values (one per parameter, nullptr for
  // NULL) and returns its result. With text, the statement is prepared from
  // it first, in the same round trip.
  TResult RunPrepared(const std::vector<const char*>& values, const std::string* text) {
    const int count = static_cast<int>(values.size());
    return Exchange(
        [&](TPipeline& pipeline) {
          if (text) pipeline.Prepare(*text, count);
          pipeline.RunPrepared(count, values.data());
        },
        text ? 1 : 0);
  }

 private:
  void Run(const char* command) { Checked(conn_.get(), PQexec(conn_.get(), command)); }

  // Sends the pending BEGIN, if any, with the commands queue adds and a
  // Sync: one round trip. Returns the last command's result. Throws the
  // first error, as TDbPrepareError when it is the BEGIN's or one of the
  // first preparingCommands commands queue adds. A failed command makes
  // the server skip those after it.
  template <typename TQueue>
  TResult Exchange(const TQueue& queue, size_t preparingCommands) {
    const size_t preparing = preparingCommands + (beginPending_ ? 1 : 0);
    std::optional<TPipeline> pipeline;
    try {
      pipeline.emplace(conn_.get());
      if (beginPending_) pipeline->Query("BEGIN");
      beginPending_ = false;  // sent: the server's transaction state tells the rest
      queue(*pipeline);
      pipeline->Sync();
      return pipeline->Finish();
    } catch (const TDbError& error) {
      const size_t failed = pipeline ? pipeline->FailedCommand() : 0;
      if (failed < preparing) throw TDbPrepareError(error.what());
      throw;
    }
  }

  TConn conn_;
  std::string_view typeName_;
  bool beginPending_ = false;
};

// The connection's unnamed statement. One made by PrepareOnRun keeps its
// text until its first run prepares it.
class TPostgresStatement : public TDbStatement {
 public:
  TPostgresStatement(TPostgresConnection& connection, size_t parameterCount,
                     std::optional<std::string> unprepared = std::nullopt)
      : connection_(connection),
        parameterCount_(parameterCount),
        unprepared_(std::move(unprepared)) {}

  std::unique_ptr<TDbRows> Open(const std::vector<TDbValue>& values) override {
    return std::make_unique<TPostgresRows>(Run(values));
  }

  int64_t Execute(const std::vector<TDbValue>& values) override {
    TResult result = Run(values);
    return std::atoll(PQcmdTuples(result.get()));
  }

 private:
  // Booleans go as "true"/"false", integers in decimal; the server reads
  // each text with the type it inferred for the parameter.
  static std::string ParameterText(const TDbValue& value) {
    switch (value.Kind) {
      case TDbValue::TKind::Int32:
        return std::to_string(value.Int);
      case TDbValue::TKind::Boolean:
        return value.Bool ? "true" : "false";
      default:
        return value.Text;
    }
  }

  TResult Run(const std::vector<TDbValue>& values) {
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
    texts.reserve(values.size());
    for (const TDbValue& value : values) {
      texts.push_back(ParameterText(value));
      pointers.push_back(value.Kind == TDbValue::TKind::Null ? nullptr : texts.back().c_str());
    }
    pointers.resize(parameterCount_, nullptr);
    TResult result = connection_.RunPrepared(pointers, unprepared_ ? &*unprepared_ : nullptr);
    unprepared_.reset();
    return result;
  }

  TPostgresConnection& connection_;
  size_t parameterCount_;
  std::optional<std::string> unprepared_;
};

// The statement in the server's form: parameters as $1, $2, ...
std::string ServerText(const TParsedStatement& statement) {
  return statement.Render([](size_t parameter, size_t) {
    return std::string("$").append(std::to_string(parameter + 1));
  });
}

std::unique_ptr<TDbStatement> TPostgresConnection::Prepare(const TParsedStatement& statement) {
  const std::string text = ServerText(statement);
  const size_t count = statement.Parameters().size();
  Exchange([&](TPipeline& pipeline) { pipeline.Prepare(text, static_cast<int>(count)); }, 1);
  return std::make_unique<TPostgresStatement>(*this, count);
}

std::unique_ptr<TDbStatement> TPostgresConnection::PrepareOnRun(const TParsedStatement& statement) {
  return std::make_unique<TPostgresStatement>(*this, statement.Parameters().size(),
                                              ServerText(statement));
}

// "localhost" reaches the default socket like an empty host, as the other
// client libraries do.
bool IsDefaultHost(const std::string& host) { return host.empty() || host == "localhost"; }

}  // namespace

std::unique_ptr<TDbConnection> ConnectPostgres(const TDBJson& db, std::string_view typeName) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  const std::string options = kSessionOptions;
  const std::string timeout = kConnectTimeout;
  const std::string application = "tesk";
  if (!IsDefaultHost(db.host)) add("host", db.host);
  add("dbname", db.database);
  add("user", db.user);
  add("password", db.password);
  add("client_encoding", db.charset);
  add("options", options);
  add("connect_timeout", timeout);
  add("application_name", application);
  keys.push_back(nullptr);
  values.push_back(nullptr);
  TConn conn(PQconnectdbParams(keys.data(), values.data(), 0));
  if (!conn) throw TDbError("out of memory while connecting");
  if (PQstatus(conn.get()) != CONNECTION_OK) throw TDbError(ErrorText(conn.get()));
  return std::make_unique<TPostgresConnection>(std::move(conn), typeName);
}

}  // namespace tesk
