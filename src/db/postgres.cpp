#include "db/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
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

// Named statements a connection keeps prepared at most.
constexpr size_t kStatementCacheSize = 256;

// Commands queued on a connection in pipeline mode (the connection stays in
// it for its whole life) and answered in one round trip. Commands up to a
// Sync form one implicit transaction, and the server skips the rest of it
// after a failed command. Each queueing call returns the command's index.
class TPipeline {
 public:
  explicit TPipeline(PGconn* conn) : conn_(conn) {
    // Room for an exchange of a statement with its transaction and reset.
    steps_.reserve(kStepsReserved);
    results_.reserve(kStepsReserved);
  }
  TPipeline(const TPipeline&) = delete;
  TPipeline& operator=(const TPipeline&) = delete;
  TPipeline(TPipeline&&) = default;

  size_t Query(const char* sql) {
    return Sent(PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0));
  }
  size_t Prepare(const std::string& name, const std::string& text, int parameterCount) {
    return Sent(PQsendPrepare(conn_, name.c_str(), text.c_str(), parameterCount, nullptr));
  }
  size_t RunPrepared(const std::string& name, int parameterCount, const char* const* values) {
    return Sent(
        PQsendQueryPrepared(conn_, name.c_str(), parameterCount, values, nullptr, nullptr, 0));
  }
  // Commands queued so far.
  size_t Queued() const { return commands_; }
  // Ends the implicit transaction and sends everything queued.
  void Sync() {
    if (!PQpipelineSync(conn_)) Broke(ErrorText(conn_));
    steps_.push_back(kSync);
  }

  // *succeeded becomes true once every result has been read and nothing
  // failed (whoever reads them).
  void ReportSuccessTo(bool* succeeded) { succeeded_ = succeeded; }

  // Asks the server, over a connection of its own, to cancel the command it
  // is running; one that has ended meanwhile is not touched. The results
  // still come as usual, a cancelled command's as its failure.
  void CancelRunning() {
    PGcancel* cancel = PQgetCancel(conn_);
    if (cancel == nullptr) return;
    char error[256];
    PQcancel(cancel, error, sizeof error);  // a cancel that fails changes nothing
    PQfreeCancel(cancel);
  }

  // Reads every result still to come (the last step must be a Sync); the
  // first failure is kept. Reads nothing when sending failed.
  void Finish() {
    while (ReadStep(nullptr)) {
    }
  }

  // Reads the results of the commands before command and, when none of them
  // failed, command's first result row by row: returns it when it is a row;
  // the rest then comes from NextRow. Otherwise (no rows, a failure) returns
  // null and the results stand as Finish would have read them so far.
  TResult StartRowByRow(size_t command) {
    while (
        !(nextStep_ < steps_.size() && steps_[nextStep_] == kCommand && nextCommand_ == command) &&
        ReadStep(nullptr)) {
    }
    if (Failed() || nextStep_ == steps_.size() || !PQsetSingleRowMode(conn_)) return nullptr;
    return NextRow();
  }

  // The next row of the command read row by row, or null after its last
  // row (or its failure), which is then read as Finish reads it.
  TResult NextRow() {
    TResult result(PQgetResult(conn_));
    if (!result) {
      Stop(ErrorText(conn_));
    } else if (PQresultStatus(result.get()) == PGRES_SINGLE_TUPLE) {
      return result;
    } else {
      ReadStep(std::move(result));
    }
    return nullptr;
  }

  // Reads the result of the next step (fetched: its first result when it
  // was read already); false when nothing more is to be read.
  bool ReadStep(TResult fetched) {
    if (sendFailed_ || nextStep_ == steps_.size()) return false;
    const TStep step = steps_[nextStep_++];
    TResult result = fetched ? std::move(fetched) : TResult(PQgetResult(conn_));
    if (!result) {  // the connection broke: nothing more will come
      return Stop(ErrorText(conn_));
    }
    if (step == kSync) {
      if (PQresultStatus(result.get()) != PGRES_PIPELINE_SYNC) {
        return Stop(ErrorText(conn_, result.get()));
      }
      if (succeeded_ != nullptr && nextStep_ == steps_.size() && !Failed()) *succeeded_ = true;
      return true;
    }
    // Each command's results end with a null one.
    while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
    if (PQresultStatus(result.get()) != PGRES_PIPELINE_ABORTED && !Succeeded(result.get())) {
      if (!error_) terminated_ = nextCommand_ == 0 && IsTermination(result.get());
      Fail(nextCommand_, ErrorText(conn_, result.get()));
    }
    results_.push_back(std::move(result));
    ++nextCommand_;
    return true;
  }

  bool Failed() const { return error_.has_value(); }
  const std::string& Error() const { return *error_; }
  // The command (counted from 0) whose failure came first.
  size_t FailedCommand() const { return failedCommand_; }
  // Whether the server cannot have run any command: sending failed (the
  // server had closed the connection), or the answer to the first command
  // is the server ending the session, which it does only between commands
  // or before answering a command it has not finished.
  bool NothingRan() const { return sendFailed_ || terminated_; }
  TResult TakeResult(size_t command) {
    return command < results_.size() ? std::move(results_[command]) : TResult();
  }

 private:
  enum TStep { kCommand, kSync };
  static constexpr size_t kStepsReserved = 8;

  // Shutdown and crash of the server, or the session terminated by an
  // administrator.
  static bool IsTermination(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state != nullptr && std::string_view(state).starts_with("57P");
  }

  size_t Sent(int ok) {
    if (!ok) Broke(ErrorText(conn_));
    steps_.push_back(kCommand);
    return commands_++;
  }

  void Broke(std::string error) {
    Fail(0, std::move(error));
    sendFailed_ = true;
    throw TDbError(*error_);
  }

  bool Stop(std::string text) {
    Fail(nextCommand_, std::move(text));
    nextStep_ = steps_.size();
    return false;
  }

  void Fail(size_t command, std::string text) {
    if (error_) return;
    error_ = std::move(text);
    failedCommand_ = command;
  }

  PGconn* conn_;
  std::vector<TStep> steps_;
  std::vector<TResult> results_;
  size_t commands_ = 0;
  size_t nextStep_ = 0;     // the step whose result comes next
  size_t nextCommand_ = 0;  // the command whose result comes next
  std::optional<std::string> error_;
  size_t failedCommand_ = 0;
  bool sendFailed_ = false;
  bool terminated_ = false;
  bool* succeeded_ = nullptr;
};

// Named statements prepared on one connection, keyed by their text; the
// least recently used goes when the cache is full, and its name waits to be
// deallocated on the server.
class TStatementCache {
 public:
  // The name of text's statement, or "" when it is not prepared yet. Marks
  // it as used now.
  std::string Find(const std::string& text) {
    auto found = byText_.find(text);
    if (found == byText_.end()) return {};
    order_.splice(order_.end(), order_, found->second.Use);
    return found->second.Name;
  }
  // A name for text that no statement of this connection has had.
  std::string NewName() { return "tesk_" + std::to_string(++named_); }
  void Add(const std::string& text, const std::string& name) {
    if (byText_.size() >= kStatementCacheSize) Evict();
    order_.push_back(text);
    byText_[text] = TEntry{name, std::prev(order_.end())};
  }
  // Names evicted since the last call, to deallocate.
  std::vector<std::string> TakeEvicted() { return std::exchange(evicted_, {}); }
  bool HasEvicted() const { return !evicted_.empty(); }
  // The server dropped every statement (a new session or DISCARD ALL).
  void Clear() {
    byText_.clear();
    order_.clear();
    evicted_.clear();
  }

 private:
  struct TEntry {
    std::string Name;
    std::list<std::string>::iterator Use;
  };

  void Evict() {
    auto oldest = byText_.find(order_.front());
    evicted_.push_back(oldest->second.Name);
    byText_.erase(oldest);
    order_.pop_front();
  }

  std::unordered_map<std::string, TEntry> byText_;
  std::list<std::string> order_;  // least recently used first
  std::vector<std::string> evicted_;
  uint64_t named_ = 0;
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

// Rows of a whole result, or read one by one from a pipeline: then result
// holds the first row, and the pipeline the rest of the exchange, which is
// read to its end when the rows end or go away.
class TPostgresRows : public TFetchedRows {
 public:
  // rolledBack: the transaction the rows are read in ends with a rollback,
  // so that nothing of it counts once the rows are not wanted.
  explicit TPostgresRows(TResult result, std::optional<TPipeline> rowByRow = std::nullopt,
                         size_t command = 0, bool rolledBack = false)
      : result_(std::move(result)),
        rowByRow_(std::move(rowByRow)),
        command_(command),
        rolledBack_(rolledBack) {
    const int count = PQnfields(result_.get());
    std::vector<std::string> columns;
    for (int i = 0; i < count; ++i) columns.emplace_back(PQfname(result_.get(), i));
    Start(std::move(columns));
  }
  // Rows not read yet are read and dropped, so that the connection is
  // ready for its next command. When nobody wants them (the client went
  // away) and the transaction is rolled back anyway, the statement is
  // cancelled first: the server stops, and a large result is not read to
  // its end for nothing.
  ~TPostgresRows() override {
    if (!rowByRow_) return;
    if (rolledBack_) rowByRow_->CancelRunning();
    while (rowByRow_->NextRow()) {
    }
    rowByRow_->Finish();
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
    if (nextRow_ >= PQntuples(result_.get()) && !NextResult()) return false;
    PGresult* result = result_.get();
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
  // Moves on to the next row read one by one; false after the last, or
  // throws what the statement failed with after its rows so far.
  bool NextResult() {
    if (!rowByRow_) return false;
    result_ = rowByRow_->NextRow();
    nextRow_ = 0;
    if (result_) return true;
    TPipeline pipeline = std::move(*rowByRow_);
    rowByRow_.reset();
    pipeline.Finish();
    if (pipeline.Failed() && pipeline.FailedCommand() == command_) {
      throw TDbError(pipeline.Error());
    }
    return false;
  }

  TResult result_;
  int nextRow_ = 0;
  std::optional<TPipeline> rowByRow_;
  size_t command_;  // the statement's run in rowByRow_
  bool rolledBack_;
};

// The statement in the server's form: parameters as $1, $2, ...
std::string ServerText(const TParsedStatement& statement) {
  return statement.Render([](size_t parameter, size_t) {
    return std::string("$").append(std::to_string(parameter + 1));
  });
}

// What a request may leave in the session, from least to most.
enum class TResidue {
  // Only rolled back work: what survives a rollback is session-level
  // advisory locks and sequence values seen.
  RolledBack,
  // Committed work: settings, temporary tables, LISTEN, cursors WITH HOLD
  // and the session's role as well.
  Committed,
  // A statement that acts on the session itself, such as PREPARE or
  // DEALLOCATE: only a full reset is sure to clear it.
  SessionCommand,
};

// The commands that clear each residue but the last, in the order DISCARD
// ALL runs them, without dropping prepared statements and plans.
constexpr const char* kClearRolledBack[] = {"SELECT pg_advisory_unlock_all()", "DISCARD SEQUENCES"};
constexpr const char* kClearCommitted[] = {
    "CLOSE ALL",        "SET SESSION AUTHORIZATION DEFAULT", "RESET ALL",
    "UNLISTEN *",       "SELECT pg_advisory_unlock_all()",   "DISCARD TEMP",
    "DISCARD SEQUENCES"};

// The rest of an exchange whose run is read row by row, and that run's
// command in it.
struct TRowByRow {
  std::optional<TPipeline> Pipeline;
  size_t Command = 0;
  // Whether the pipeline ends the transaction with a rollback.
  bool RolledBack = false;
};

class TPostgresConnection : public TDbConnection {
 public:
  explicit TPostgresConnection(TConn conn) : conn_(std::move(conn)) {}

  // BEGIN waits to go out with the next command, which saves it a round
  // trip of its own.
  void StartTransaction() override { beginPending_ = true; }
  void EndWithNextRun(TRunEnd end) override { runEnd_ = end; }
  void Commit() override {
    if (std::exchange(endSent_, false)) return ThrowEndError();
    if (std::exchange(beginPending_, false)) return;  // nothing ran: nothing to keep
    Run("COMMIT");
    Left(TResidue::Committed);
  }
  void Rollback() override {
    beginPending_ = false;
    if (std::exchange(endSent_, false)) return ThrowEndError();
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) Run("ROLLBACK");
  }

  // Sent without waiting for the answer, which IsAlive (or the next
  // command) reads: the server clears the session while the request's
  // answer goes out. The prepared statements stay.
  void ResetSession() override;

  // Reads the answer to the reset sent last, which shows that the session
  // lived on after its last request. Without one, an idle connection has
  // nothing to read; when it has, the server ended the session (or speaks
  // unasked), and the connection is not used again. A session that ends
  // after the check is replaced when the next command goes out (see Send).
  bool IsAlive() override {
    if (PQstatus(conn_.get()) != CONNECTION_OK) return false;
    if (pendingReset_) return CollectReset() && PQstatus(conn_.get()) == CONNECTION_OK;
    pollfd socket{PQsocket(conn_.get()), POLLIN, 0};
    return ::poll(&socket, 1, 0) == 0;
  }

  std::unique_ptr<TDbStatement> Prepare(const TParsedStatement& statement) override;
  std::unique_ptr<TDbStatement> PrepareOnRun(const TParsedStatement& statement) override;

  // Runs text (prepared under a name of its own first when this connection
  // has not prepared it yet) with values, one per parameter (nullptr for
  // NULL), in one round trip with a pending BEGIN and the transaction's end
  // when EndWithNextRun asked for it. Returns the run's result. Without
  // values the statement is only prepared.
  // With rowByRow, the run's rows are read one by one: when it returned
  // any, the result is the first row and rowByRow holds the rest of the
  // exchange.
  TResult Send(const std::string& text, int parameterCount, const std::vector<const char*>* values,
               TRowByRow* rowByRow = nullptr);

 private:
  // What one exchange queued; commands as counted by the pipeline.
  struct TQueued {
    std::optional<size_t> Parse;  // with the new statement's name
    std::string Name;
    std::optional<size_t> Run;
    std::optional<size_t> End;
    size_t Preparing = 0;  // the commands before this one prepare
  };

  // Fills queued as the commands go out, so that it tells what was queued
  // when sending fails.
  void Queue(TPipeline& pipeline, bool begin, std::optional<TRunEnd> end, const std::string& text,
             int parameterCount, const std::vector<const char*>* values, TQueued& queued);
  TResult Outcome(TPipeline& pipeline, const TQueued& queued, const std::string& text);

  // Runs command on its own and throws its error.
  void Run(const char* command) {
    CollectResetOrThrow();
    cleared_ = false;
    TPipeline pipeline(conn_.get());
    pipeline.Query(command);
    pipeline.Sync();
    pipeline.Finish();
    if (pipeline.Failed()) throw TDbError(pipeline.Error());
  }

  // The name of text as a named statement without parameters, queued for
  // preparation when this connection has not prepared it yet.
  std::string PrepareCached(TPipeline& pipeline, const char* text) {
    std::string name = statements_.Find(text);
    if (name.empty()) {
      name = statements_.NewName();
      pipeline.Prepare(name, text, 0);
      statements_.Add(text, name);  // a failed reset closes the connection
    }
    return name;
  }

  // Runs text as a named statement without parameters, prepared once.
  size_t QueueCached(TPipeline& pipeline, const char* text) {
    return pipeline.RunPrepared(PrepareCached(pipeline, text), 0, nullptr);
  }

  void Left(TResidue residue) { residue_ = std::max(residue_, residue); }

  void ThrowEndError() {
    if (endError_) throw TDbError(*std::exchange(endError_, std::nullopt));
  }

  // False when the reset sent last failed: the session may hold anything.
  bool CollectReset() {
    if (!pendingReset_) return true;
    TPipeline pipeline = std::move(*pendingReset_);
    pendingReset_.reset();
    // The answer came in long ago as a rule: reading what is there first
    // spares the wait for the socket.
    PQconsumeInput(conn_.get());
    pipeline.Finish();
    return !pipeline.Failed();
  }
  void CollectResetOrThrow() {
    if (!CollectReset()) throw TDbError("the session could not be reset");
  }

  // A new session in place of one the server ended; the statements
  // prepared in the old one are gone.
  bool Reconnect() {
    PQreset(conn_.get());
    statements_.Clear();
    pendingReset_.reset();
    return PQstatus(conn_.get()) == CONNECTION_OK &&
           (PQpipelineStatus(conn_.get()) == PQ_PIPELINE_ON || PQenterPipelineMode(conn_.get()));
  }

  TConn conn_;
  TStatementCache statements_;
  std::optional<TPipeline> pendingReset_;
  TResidue residue_ = TResidue::RolledBack;
  // The last exchange reset the session after its rollback, and nothing
  // ran since: the next ResetSession has nothing to send.
  bool cleared_ = false;
  bool beginPending_ = false;
  std::optional<TRunEnd> runEnd_;  // to send with the next run
  bool endSent_ = false;           // the run ended the transaction
  std::optional<std::string> endError_;
};

void TPostgresConnection::ResetSession() {
  beginPending_ = false;
  runEnd_.reset();
  endSent_ = false;
  if (std::exchange(endError_, std::nullopt)) throw TDbError("the transaction did not end");
  if (std::exchange(cleared_, false) && residue_ == TResidue::RolledBack &&
      !statements_.HasEvicted() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) {
    return;
  }
  CollectResetOrThrow();
  TPipeline pipeline(conn_.get());
  // ROLLBACK ends the transaction block at once, so what follows it runs
  // outside, as DISCARD ALL must; that one also runs first after a Sync,
  // since the server refuses it after other commands in a pipeline.
  if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) pipeline.Query("ROLLBACK");
  for (const std::string& name : statements_.TakeEvicted()) {
    pipeline.Query(("DEALLOCATE " + name).c_str());
  }
  switch (std::exchange(residue_, TResidue::RolledBack)) {
    case TResidue::RolledBack:
      for (const char* command : kClearRolledBack) QueueCached(pipeline, command);
      break;
    case TResidue::Committed:
      for (const char* command : kClearCommitted) QueueCached(pipeline, command);
      break;
    case TResidue::SessionCommand:
      pipeline.Sync();
      pipeline.Query("DISCARD ALL");
      statements_.Clear();
      break;
  }
  pipeline.Sync();
  pendingReset_.emplace(std::move(pipeline));
}

void TPostgresConnection::Queue(TPipeline& pipeline, bool begin, std::optional<TRunEnd> end,
                                const std::string& text, int parameterCount,
                                const std::vector<const char*>* values, TQueued& queued) {
  queued.Name = statements_.Find(text);
  const bool parse = queued.Name.empty();
  // BEGIN and the transaction's end are prepared before the statement, so
  // that the statement's failure never skips their preparation.
  if (begin) QueueCached(pipeline, "BEGIN");
  const char* endText = !end ? nullptr : *end == TRunEnd::Commit ? "COMMIT" : "ROLLBACK";
  const std::string endName = endText ? PrepareCached(pipeline, endText) : std::string();
  if (parse) {
    queued.Name = statements_.NewName();
    queued.Parse = pipeline.Prepare(queued.Name, text, parameterCount);
  }
  queued.Preparing = pipeline.Queued();
  if (values) queued.Run = pipeline.RunPrepared(queued.Name, parameterCount, values->data());
  // When the rollback leaves only its own kind of residue, the reset goes
  // out in the same round trip, inside the transaction (which spares each
  // of its commands a transaction of its own), once its statements are
  // prepared (a preparation skipped after a failure would leave a name the
  // server does not know). A failure before it skips it; ResetSession sends
  // it then.
  if (end == TRunEnd::Rollback && residue_ == TResidue::RolledBack &&
      std::ranges::all_of(kClearRolledBack, [this](const char* command) {
        return !statements_.Find(command).empty();
      })) {
    for (const char* command : kClearRolledBack) QueueCached(pipeline, command);
    pipeline.ReportSuccessTo(&cleared_);
  }
  if (end) queued.End = pipeline.RunPrepared(endName, 0, nullptr);
  pipeline.Sync();
}

TResult TPostgresConnection::Send(const std::string& text, int parameterCount,
                                  const std::vector<const char*>* values, TRowByRow* rowByRow) {
  CollectResetOrThrow();
  const bool begin = std::exchange(beginPending_, false);
  const std::optional<TRunEnd> end = values ? std::exchange(runEnd_, std::nullopt) : std::nullopt;
  if (!values && !begin && !statements_.Find(text).empty()) return nullptr;  // prepared already
  if (!IsPlainStatement(text)) Left(TResidue::SessionCommand);
  // Work outside a transaction commits by itself.
  if (end == TRunEnd::Commit ||
      (values && !begin && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE)) {
    Left(TResidue::Committed);
  }
  // Without an open transaction to lose, a session the server ended before
  // it ran anything is replaced once and the commands sent again.
  const bool retryable = begin || PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
  cleared_ = false;
  for (bool retried = false;; retried = true) {
    TPipeline pipeline(conn_.get());
    TQueued queued;
    try {
      Queue(pipeline, begin, end, text, parameterCount, values, queued);
    } catch (const TDbError&) {
      // Sending failed; Outcome throws its error unless the retry works.
    }
    if (rowByRow != nullptr && queued.Run) {
      if (TResult first = pipeline.StartRowByRow(*queued.Run)) {
        // What came before the run succeeded; its end is read after the rows.
        if (queued.Parse) statements_.Add(text, queued.Name);
        endSent_ = queued.End.has_value();
        rowByRow->Pipeline.emplace(std::move(pipeline));
        rowByRow->Command = *queued.Run;
        rowByRow->RolledBack = end == TRunEnd::Rollback;
        return first;
      }
    }
    pipeline.Finish();
    if (pipeline.Failed() && pipeline.NothingRan() && retryable && !retried && Reconnect()) {
      continue;
    }
    return Outcome(pipeline, queued, text);
  }
}

TResult TPostgresConnection::Outcome(TPipeline& pipeline, const TQueued& queued,
                                     const std::string& text) {
  const size_t failed = pipeline.Failed() ? pipeline.FailedCommand() : SIZE_MAX;
  if (queued.Parse && failed > *queued.Parse) statements_.Add(text, queued.Name);
  // A run that failed left the transaction open (and failed) for Rollback.
  if (queued.End && failed >= *queued.End) {
    endSent_ = true;
    if (failed == *queued.End) endError_ = pipeline.Error();
  }
  if (failed < queued.Preparing) throw TDbPrepareError(pipeline.Error());
  if (!queued.End || failed < *queued.End) {
    if (pipeline.Failed()) throw TDbError(pipeline.Error());
  }
  return queued.Run ? pipeline.TakeResult(*queued.Run) : nullptr;
}

// A statement of one connection, prepared under a name of its own when it
// first runs (or at once, for Prepare) and kept prepared while the
// connection lives.
class TPostgresStatement : public TDbStatement {
 public:
  TPostgresStatement(TPostgresConnection& connection, size_t parameterCount, std::string text)
      : connection_(connection), parameterCount_(parameterCount), text_(std::move(text)) {}

  std::unique_ptr<TDbRows> Open(const std::vector<TDbValue>& values) override {
    TRowByRow rest;
    TResult first = Run(values, &rest);
    return std::make_unique<TPostgresRows>(std::move(first), std::move(rest.Pipeline), rest.Command,
                                           rest.RolledBack);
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

  TResult Run(const std::vector<TDbValue>& values, TRowByRow* rowByRow = nullptr) {
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
    texts.reserve(values.size());
    for (const TDbValue& value : values) {
      texts.push_back(ParameterText(value));
      pointers.push_back(value.Kind == TDbValue::TKind::Null ? nullptr : texts.back().c_str());
    }
    pointers.resize(parameterCount_, nullptr);
    return connection_.Send(text_, static_cast<int>(parameterCount_), &pointers, rowByRow);
  }

  TPostgresConnection& connection_;
  size_t parameterCount_;
  std::string text_;
};

std::unique_ptr<TDbStatement> TPostgresConnection::Prepare(const TParsedStatement& statement) {
  std::string text = ServerText(statement);
  const size_t count = statement.Parameters().size();
  Send(text, static_cast<int>(count), nullptr);
  return std::make_unique<TPostgresStatement>(*this, count, std::move(text));
}

std::unique_ptr<TDbStatement> TPostgresConnection::PrepareOnRun(const TParsedStatement& statement) {
  return std::make_unique<TPostgresStatement>(*this, statement.Parameters().size(),
                                              ServerText(statement));
}

// "localhost" reaches the default socket like an empty host, as the other
// client libraries do.
bool IsDefaultHost(const std::string& host) { return host.empty() || host == "localhost"; }

}  // namespace

std::unique_ptr<TDbConnection> ConnectPostgres(const TDBJson& db) {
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
  // Every exchange is a pipeline, so the connection stays in that mode.
  if (!PQenterPipelineMode(conn.get())) throw TDbError(ErrorText(conn.get()));
  return std::make_unique<TPostgresConnection>(std::move(conn));
}

}  // namespace tesk
