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
};

// Output settings that make the server's text forms predictable.
constexpr const char* kSessionOptions =
    "-c DateStyle=ISO,YMD -c IntervalStyle=postgres -c extra_float_digits=1 -c lc_monetary=C";

// Seconds a connection attempt may take before it fails.
constexpr const char* kConnectTimeout = "10";

struct TResultDeleter {
  void operator()(PGresult* Result) const { PQclear(Result); }
};
using TResult = std::unique_ptr<PGresult, TResultDeleter>;

struct TConnDeleter {
  void operator()(PGconn* Conn) const { PQfinish(Conn); }
};
using TConn = std::unique_ptr<PGconn, TConnDeleter>;

// The first line of an error text; the lines after it only point into the
// statement.
std::string FirstLine(std::string Text) {
  Text = Text.substr(0, Text.find('\n'));
  while (!Text.empty() && Text.back() == ' ') Text.pop_back();
  return Text;
}

std::string ErrorText(PGconn* Conn) { return FirstLine(PQerrorMessage(Conn)); }

// The error of a failed command: its result's text, else (no result, as when
// the connection broke) the connection's.
std::string ErrorText(PGconn* Conn, const PGresult* Result) {
  const char* text = Result ? PQresultErrorMessage(Result) : "";
  return *text ? FirstLine(text) : ErrorText(Conn);
}

bool Succeeded(const PGresult* Result) {
  const ExecStatusType status = Result ? PQresultStatus(Result) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Throws the connection's error unless Result has one of the good states.
TResult Checked(PGconn* Conn, PGresult* Result) {
  TResult owned(Result);
  if (!Succeeded(owned.get())) throw TDbError(ErrorText(Conn, owned.get()));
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
  explicit TPipeline(PGconn* Conn) : conn_(Conn) {
    // Still in pipeline mode: an earlier pipeline broke off, and its results
    // would be taken for these.
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF || !PQenterPipelineMode(conn_)) {
      throw TDbError(ErrorText(conn_));
    }
  }
  ~TPipeline() { PQexitPipelineMode(conn_); }
  TPipeline(const TPipeline&) = delete;
  TPipeline& operator=(const TPipeline&) = delete;

  void Query(const char* Sql) {
    Sent(PQsendQueryParams(conn_, Sql, 0, nullptr, nullptr, nullptr, nullptr, 0));
  }
  // The unnamed statement, as PQprepare makes it.
  void Prepare(const std::string& Text, int ParameterCount) {
    Sent(PQsendPrepare(conn_, "", Text.c_str(), ParameterCount, nullptr));
  }
  void RunPrepared(int ParameterCount, const char* const* Values) {
    Sent(PQsendQueryPrepared(conn_, "", ParameterCount, Values, nullptr, nullptr, 0));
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
    auto fail = [&](std::string Text) {
      if (error) return;
      error = std::move(Text);
      failed_command_ = command;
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
  size_t FailedCommand() const { return failed_command_; }

 private:
  enum TStep { kCommand, kSync };

  void Sent(int Ok) {
    if (!Ok) throw TDbError(ErrorText(conn_));  // nothing was answered: command 0 failed
    steps_.push_back(kCommand);
  }

  PGconn* conn_;
  std::vector<TStep> steps_;
  size_t failed_command_ = 0;
};

// ---------------------------------------------------------------------------
// Text forms of the server's ISO output.

// Reads "YYYY-MM-DD" at the start of Text (a " BC" anywhere makes the year
// negative). False when Text does not start that way.
bool ReadDate(const char* Text, TDateTimeParts& Parts) {
  if (std::sscanf(Text, "%d-%d-%d", &Parts.Year, &Parts.Month, &Parts.Day) != 3) return false;
  if (std::string_view(Text).find(" BC") != std::string_view::npos) Parts.Year = -Parts.Year;
  return true;
}

// Reads "hh:mm:ss" (fractions and zones after it ignored).
bool ReadTime(const char* Text, TDateTimeParts& Parts) {
  return std::sscanf(Text, "%d:%d:%d", &Parts.Hour, &Parts.Minute, &Parts.Second) == 3;
}

std::string DateText(const char* Text) {
  TDateTimeParts parts;
  return ReadDate(Text, parts) ? FormatDate(parts) : Text;  // "infinity" stays
}

std::string TimeText(const char* Text) {
  TDateTimeParts parts;
  return ReadTime(Text, parts) ? FormatTime(parts) : Text;
}

std::string TimestampText(const char* Text) {
  TDateTimeParts parts;
  const char* clock = std::strchr(Text, ' ');
  if (!ReadDate(Text, parts) || clock == nullptr || !ReadTime(clock + 1, parts)) return Text;
  return FormatDateTime(parts);
}

// An interval of days and a clock part ("1 day 02:03:04", "-05:00:00") as a
// time with hours counted past 24; one with years or months stays as sent.
std::string IntervalText(const char* Text) {
  std::string_view text(Text);
  if (text.find("mon") != std::string_view::npos || text.find("year") != std::string_view::npos) {
    return Text;
  }
  int days = 0;
  const char* clock = Text;
  if (text.find("day") != std::string_view::npos) {
    days = std::atoi(Text);
    const char* space = std::strchr(std::strchr(Text, ' ') + 1, ' ');
    clock = space ? space + 1 : "00:00:00";
  }
  bool negative = *clock == '-';
  TDateTimeParts parts;
  if (!ReadTime(negative ? clock + 1 : clock, parts)) return Text;
  parts.Hour += std::abs(days) * 24;
  return FormatDuration(parts, negative || days < 0);
}

// "-$1,234.56" in the C monetary locale: the number without its symbols.
std::string MoneyText(const char* Text) {
  std::string digits;
  for (const char* c = Text; *c; ++c) {
    if ((*c >= '0' && *c <= '9') || *c == '.' || *c == '-') digits += *c;
  }
  return FormatFloat(std::strtod(digits.c_str(), nullptr));
}

std::string ByteaText(const char* Text) {
  size_t length = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(Text), &length);
  if (bytes == nullptr) throw TDbError("out of memory while reading a bytea value");
  std::string value(reinterpret_cast<const char*>(bytes), length);
  PQfreemem(bytes);
  return value;
}

std::string ValueText(Oid Type, const char* Text) {
  switch (Type) {
    case kBool:
      return FormatBoolean(Text[0] == 't');
    case kFloat4:
      return FormatSingle(std::strtof(Text, nullptr));
    case kFloat8:
      return FormatFloat(std::strtod(Text, nullptr));
    case kMoney:
      return MoneyText(Text);
    case kDate:
      return DateText(Text);
    case kTime:
    case kTimeTz:
      return TimeText(Text);
    case kInterval:
      return IntervalText(Text);
    case kTimestamp:
    case kTimestampTz:
      return TimestampText(Text);
    case kBytea:
      return ByteaText(Text);
    default:  // integers, numeric, text kinds: the server's text as it is
      return Text;
  }
}

// ---------------------------------------------------------------------------

class TPostgresRows : public TFetchedRows {
 public:
  explicit TPostgresRows(TResult Result) : result_(std::move(Result)) {
    const int count = PQnfields(result_.get());
    std::vector<std::string> columns;
    for (int i = 0; i < count; ++i) columns.emplace_back(PQfname(result_.get(), i));
    Start(std::move(columns));
  }

 protected:
  bool FetchRow(std::vector<std::string>& Row) override {
    PGresult* result = result_.get();
    if (next_row_ >= PQntuples(result)) return false;
    const int count = PQnfields(result);
    Row.assign(static_cast<size_t>(count), std::string());
    for (int i = 0; i < count; ++i) {
      if (PQgetisnull(result, next_row_, i)) continue;
      Row[static_cast<size_t>(i)] = ValueText(PQftype(result, i), PQgetvalue(result, next_row_, i));
    }
    ++next_row_;
    return true;
  }

 private:
  TResult result_;
  int next_row_ = 0;
};

class TPostgresConnection : public TDbConnection {
 public:
  TPostgresConnection(TConn Conn, std::string_view TypeName)
      : conn_(std::move(Conn)), type_name_(TypeName) {}

  std::string_view TypeName() const override { return type_name_; }

  // BEGIN waits to go out with the next command, which saves it a round
  // trip of its own.
  void StartTransaction() override { begin_pending_ = true; }
  void Commit() override {
    if (begin_pending_) {
      begin_pending_ = false;  // nothing ran: there is nothing to keep
      return;
    }
    Run("COMMIT");
  }
  void Rollback() override {
    begin_pending_ = false;
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) Run("ROLLBACK");
  }
  // One round trip. DISCARD ALL refuses to run inside a transaction block,
  // but the server ends the transaction at the ROLLBACK itself, not at the
  // Sync, so DISCARD ALL runs on its own after it.
  void ResetSession() override {
    begin_pending_ = false;
    const bool in_transaction = PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
    Exchange(
        [&](TPipeline& Pipeline) {
          if (in_transaction) Pipeline.Query("ROLLBACK");
          Pipeline.Query("DISCARD ALL");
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

  std::unique_ptr<TDbStatement> Prepare(const TParsedStatement& Statement) override;
  std::unique_ptr<TDbStatement> PrepareOnRun(const TParsedStatement& Statement) override;

  // Runs the unnamed statement with Values (one per parameter, nullptr for
  // NULL) and returns its result. With Text, the statement is prepared from
  // it first, in the same round trip.
  TResult RunPrepared(const std::vector<const char*>& Values, const std::string* Text) {
    const int count = static_cast<int>(Values.size());
    return Exchange(
        [&](TPipeline& Pipeline) {
          if (Text) Pipeline.Prepare(*Text, count);
          Pipeline.RunPrepared(count, Values.data());
        },
        Text ? 1 : 0);
  }

 private:
  void Run(const char* Command) { Checked(conn_.get(), PQexec(conn_.get(), Command)); }

  // Sends the pending BEGIN, if any, with the commands Queue adds and a
  // Sync: one round trip. Returns the last command's result. Throws the
  // first error, as TDbPrepareError when it is the BEGIN's or one of the
  // first PreparingCommands commands Queue adds. A failed command makes
  // the server skip those after it.
  template <typename TQueue>
  TResult Exchange(const TQueue& Queue, size_t PreparingCommands) {
    const size_t preparing = PreparingCommands + (begin_pending_ ? 1 : 0);
    std::optional<TPipeline> pipeline;
    try {
      pipeline.emplace(conn_.get());
      if (begin_pending_) pipeline->Query("BEGIN");
      begin_pending_ = false;  // sent: the server's transaction state tells the rest
      Queue(*pipeline);
      pipeline->Sync();
      return pipeline->Finish();
    } catch (const TDbError& error) {
      const size_t failed = pipeline ? pipeline->FailedCommand() : 0;
      if (failed < preparing) throw TDbPrepareError(error.what());
      throw;
    }
  }

  TConn conn_;
  std::string_view type_name_;
  bool begin_pending_ = false;
};

// The connection's unnamed statement. One made by PrepareOnRun keeps its
// text until its first run prepares it.
class TPostgresStatement : public TDbStatement {
 public:
  TPostgresStatement(TPostgresConnection& Connection, size_t ParameterCount,
                     std::optional<std::string> Unprepared = std::nullopt)
      : connection_(Connection),
        parameter_count_(ParameterCount),
        unprepared_(std::move(Unprepared)) {}

  std::unique_ptr<TDbRows> Open(const std::vector<TDbValue>& Values) override {
    return std::make_unique<TPostgresRows>(Run(Values));
  }

  int64_t Execute(const std::vector<TDbValue>& Values) override {
    TResult result = Run(Values);
    return std::atoll(PQcmdTuples(result.get()));
  }

 private:
  // Booleans go as "true"/"false", integers in decimal; the server reads
  // each text with the type it inferred for the parameter.
  static std::string ParameterText(const TDbValue& Value) {
    switch (Value.Kind) {
      case TDbValue::TKind::Int32:
        return std::to_string(Value.Int);
      case TDbValue::TKind::Boolean:
        return Value.Bool ? "true" : "false";
      default:
        return Value.Text;
    }
  }

  TResult Run(const std::vector<TDbValue>& Values) {
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
    texts.reserve(Values.size());
    for (const TDbValue& value : Values) {
      texts.push_back(ParameterText(value));
      pointers.push_back(value.Kind == TDbValue::TKind::Null ? nullptr : texts.back().c_str());
    }
    pointers.resize(parameter_count_, nullptr);
    TResult result = connection_.RunPrepared(pointers, unprepared_ ? &*unprepared_ : nullptr);
    unprepared_.reset();
    return result;
  }

  TPostgresConnection& connection_;
  size_t parameter_count_;
  std::optional<std::string> unprepared_;
};

// The statement in the server's form: parameters as $1, $2, ...
std::string ServerText(const TParsedStatement& Statement) {
  return Statement.Render([](size_t Parameter, size_t) {
    return std::string("$").append(std::to_string(Parameter + 1));
  });
}

std::unique_ptr<TDbStatement> TPostgresConnection::Prepare(const TParsedStatement& Statement) {
  const std::string text = ServerText(Statement);
  const size_t count = Statement.Parameters().size();
  Exchange([&](TPipeline& Pipeline) { Pipeline.Prepare(text, static_cast<int>(count)); }, 1);
  return std::make_unique<TPostgresStatement>(*this, count);
}

std::unique_ptr<TDbStatement> TPostgresConnection::PrepareOnRun(const TParsedStatement& Statement) {
  return std::make_unique<TPostgresStatement>(*this, Statement.Parameters().size(),
                                              ServerText(Statement));
}

// "localhost" reaches the default socket like an empty host, as the other
// client libraries do.
bool IsDefaultHost(const std::string& Host) { return Host.empty() || Host == "localhost"; }

}  // namespace

std::unique_ptr<TDbConnection> ConnectPostgres(const TDBJson& Db, std::string_view TypeName) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto add = [&](const char* Key, const std::string& Value) {
    if (Value.empty()) return;
    keys.push_back(Key);
    values.push_back(Value.c_str());
  };
  const std::string options = kSessionOptions;
  const std::string timeout = kConnectTimeout;
  const std::string application = "tesk";
  if (!IsDefaultHost(Db.host)) add("host", Db.host);
  add("dbname", Db.database);
  add("user", Db.user);
  add("password", Db.password);
  add("client_encoding", Db.charset);
  add("options", options);
  add("connect_timeout", timeout);
  add("application_name", application);
  keys.push_back(nullptr);
  values.push_back(nullptr);
  TConn conn(PQconnectdbParams(keys.data(), values.data(), 0));
  if (!conn) throw TDbError("out of memory while connecting");
  if (PQstatus(conn.get()) != CONNECTION_OK) throw TDbError(ErrorText(conn.get()));
  return std::make_unique<TPostgresConnection>(std::move(conn), TypeName);
}

}  // namespace tesk
