#include "db/mssql.h"

#include <sybdb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "db/textforms.h"

namespace tesk {

namespace {

// Seconds a login, and a wait for a statement's answer, may take.
constexpr int kLoginTimeoutSeconds = 10;
constexpr int kQueryTimeoutSeconds = 60;

// The longest text (in client bytes) sent as nvarchar; the library doubles
// the length for UTF-16 and falls back to the server's single-byte code page
// beyond 8000 bytes, so longer texts go as ntext, which keeps every
// character.
constexpr size_t kLongestNVarChar = 4000;

// Run after login. Without SET TEXTSIZE the server cuts (max) and text
// values at 4 KiB for DB-Library clients; the ANSI options are the ones
// every current SQL Server client uses, and which indexed views, filtered
// indexes and computed columns require.
constexpr const char* kSessionSetup =
    "SET TEXTSIZE 2147483647; SET ANSI_NULLS ON; SET ANSI_PADDING ON; SET ANSI_WARNINGS ON; "
    "SET ANSI_NULL_DFLT_ON ON; SET CONCAT_NULL_YIELDS_NULL ON; SET QUOTED_IDENTIFIER ON; "
    "SET ARITHABORT ON";

// ---------------------------------------------------------------------------
// Messages. DB-Library reports errors through two process-wide handlers,
// called on the thread of the library call that raised them. Each
// connection collects its own: while one of its calls runs, tCollector
// points at its collector.

// The first error of the current call.
class TMessages {
 public:
  void Add(std::string text) {
    if (first_.empty()) first_ = std::move(text);
  }
  bool HasError() const { return !first_.empty(); }
  void Clear() { first_.clear(); }
  // The error text, or fallback when the library failed without one.
  std::string Text(const char* fallback) const { return HasError() ? first_ : fallback; }

 private:
  std::string first_;
};

thread_local TMessages* tCollector = nullptr;

int HandleError(DBPROCESS*, int, int error, int osError, char* errorText, char* osErrorText) {
  // SYBESMSG only says that the server sent messages (the message handler
  // has them); SYBEINTF that the host is not named in a configuration file,
  // which is expected: hosts are taken as they are.
  if (tCollector != nullptr && error != SYBESMSG && error != SYBEINTF) {
    std::string text = errorText != nullptr ? errorText : "DB-Library error";
    if (osError != DBNOERR && osError != 0 && osErrorText != nullptr) {
      text += std::string(" (") + osErrorText + ")";
    }
    tCollector->Add(std::move(text));
  }
  // Never INT_EXIT: the library would end the process.
  return INT_CANCEL;
}

int HandleMessage(DBPROCESS*, DBINT, int, int severity, char* text, char*, char*, int) {
  // Severities up to 10 are informational ("Changed database context").
  if (tCollector != nullptr && severity > 10 && text != nullptr) tCollector->Add(text);
  return 0;
}

void InitialiseClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (dbinit() == FAIL) throw TDbError("DB-Library could not be initialised");
    dberrhandle(&HandleError);
    dbmsghandle(&HandleMessage);
    dbsetlogintime(kLoginTimeoutSeconds);
    dbsettime(kQueryTimeoutSeconds);
  });
}

// One operation's library calls: routes the handlers' messages to messages
// while it lives and turns failures into TDbError.
class TCall {
 public:
  explicit TCall(TMessages& messages) : messages_(messages), previous_(tCollector) {
    messages_.Clear();
    tCollector = &messages_;
  }
  ~TCall() { tCollector = previous_; }
  TCall(const TCall&) = delete;
  TCall& operator=(const TCall&) = delete;

  // result, unless it is FAIL or an error arrived: then throws.
  RETCODE Check(RETCODE result) {
    if (result == FAIL || messages_.HasError()) Fail();
    return result;
  }
  [[noreturn]] void Fail() { throw TDbError(messages_.Text("the database library call failed")); }

 private:
  TMessages& messages_;
  TMessages* previous_;
};

// ---------------------------------------------------------------------------
// Text forms of column values.

enum class TColumnKind { Integer, Bit, Float, Money, Date, Time, DateTime, Bytes, Converted };

TColumnKind KindOf(int type) {
  switch (type) {
    case SYBINT1:
    case SYBINT2:
    case SYBINT4:
    case SYBINT8:
    case SYBINTN:
      return TColumnKind::Integer;
    case SYBBIT:
    case SYBBITN:
      return TColumnKind::Bit;
    case SYBREAL:
    case SYBFLT8:
    case SYBFLTN:
      return TColumnKind::Float;
    case SYBMONEY:
    case SYBMONEY4:
    case SYBMONEYN:
      return TColumnKind::Money;
    case SYBMSDATE:
    case SYBDATE:
      return TColumnKind::Date;
    case SYBMSTIME:
    case SYBTIME:
    case SYBBIGTIME:
      return TColumnKind::Time;
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBDATETIMN:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET:
    case SYBBIGDATETIME:
      return TColumnKind::DateTime;
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
    case SYBNVARCHAR:
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
      return TColumnKind::Bytes;
    default:  // decimal, numeric, uniqueidentifier, ...: the library's own text
      return TColumnKind::Converted;
  }
}

template <typename T>
T Load(const BYTE* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

// Integers, floating point and money come in the width of their column.
std::string IntegerText(const BYTE* data, DBINT length) {
  switch (length) {
    case 1:
      return std::to_string(Load<uint8_t>(data));  // tinyint is unsigned
    case 2:
      return std::to_string(Load<int16_t>(data));
    case 4:
      return std::to_string(Load<int32_t>(data));
    default:
      return std::to_string(Load<int64_t>(data));
  }
}

std::string FloatText(const BYTE* data, DBINT length) {
  return length == 4 ? FormatSingle(Load<float>(data)) : FormatFloat(Load<double>(data));
}

// Money is a count of ten-thousandths: 4 bytes, or 8 with the high half first.
int64_t MoneyUnits(const BYTE* data, DBINT length) {
  if (length == 4) return Load<DBMONEY4>(data).mny4;
  const DBMONEY money = Load<DBMONEY>(data);
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(money.mnyhigh)) << 32 |
                              static_cast<uint32_t>(money.mnylow));
}

std::string MoneyText(const BYTE* data, DBINT length) {
  return FormatFloat(static_cast<double>(MoneyUnits(data, length)) / 10000.0);
}

// The exact amount with its four decimals ("-12.3400").
std::string MoneyDecimal(const BYTE* data, DBINT length) {
  const int64_t units = MoneyUnits(data, length);
  const uint64_t magnitude =
      units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  char decimals[8];
  std::snprintf(decimals, sizeof decimals, "%04u", static_cast<unsigned>(magnitude % 10000));
  std::string text = units < 0 ? "-" : "";
  text += std::to_string(magnitude / 10000);
  text += '.';
  text += decimals;
  return text;
}

TDateTimeParts DateTimeParts(DBPROCESS* process, int type, BYTE* data) {
  DBDATEREC2 cracked{};
  if (dbanydatecrack(process, &cracked, type, data) == FAIL) {
    throw TDbError("a date or time value could not be read");
  }
  // The record counts months from 0.
  return TDateTimeParts{cracked.dateyear,   cracked.datemonth + 1, cracked.datedmonth,
                        cracked.datehour,   cracked.dateminute,    cracked.datesecond,
                        cracked.datensecond};
}

std::string DateTimeText(DBPROCESS* process, int type, TColumnKind kind, BYTE* data) {
  const TDateTimeParts parts = DateTimeParts(process, type, data);
  if (kind == TColumnKind::Date) return FormatDate(parts);
  if (kind == TColumnKind::Time) return FormatTime(parts);
  return FormatDateTime(parts);
}

std::string ConvertedText(DBPROCESS* process, int type, BYTE* data, DBINT length) {
  std::vector<BYTE> text(2 * static_cast<size_t>(length) + 64);
  DBINT written = dbconvert(process, type, data, length, SYBVARCHAR, text.data(),
                            static_cast<DBINT>(text.size()));
  if (written < 0) throw TDbError("a value could not be converted to text");
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(written));
}

// The current row's value of a column as the library holds it.
struct TColumnData {
  BYTE* Data = nullptr;  // nullptr for NULL
  DBINT Length = 0;
  int Type = 0;
  TColumnKind Kind = TColumnKind::Converted;
};

TColumnData CurrentData(DBPROCESS* process, int column) {
  const int type = dbcoltype(process, column);
  return TColumnData{dbdata(process, column), dbdatlen(process, column), type, KindOf(type)};
}

// The current row's value of column (from 1) in its text form; NULL gives "".
std::string ColumnText(DBPROCESS* process, int column) {
  const auto [data, length, type, kind] = CurrentData(process, column);
  if (data == nullptr) return {};
  switch (kind) {
    case TColumnKind::Integer:
      return IntegerText(data, length);
    case TColumnKind::Bit:
      return FormatBoolean(data[0] != 0);
    case TColumnKind::Float:
      return FloatText(data, length);
    case TColumnKind::Money:
      return MoneyText(data, length);
    case TColumnKind::Date:
    case TColumnKind::Time:
    case TColumnKind::DateTime:
      return DateTimeText(process, type, kind, data);
    case TColumnKind::Bytes:
      return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    case TColumnKind::Converted:
      return ConvertedText(process, type, data, length);
  }
  return {};
}

// The library's text of a datetimeoffset ("2024-03-05 13:45:00.1230000 +01:00")
// in ISO 8601 ("2024-03-05T13:45:00.1230000+01:00").
std::string IsoFromLibrary(std::string text) {
  const size_t clock = text.find(' ');
  if (clock == std::string::npos) return text;
  text[clock] = 'T';
  const size_t zone = text.find(' ', clock);
  if (zone != std::string::npos) text.erase(zone, 1);
  return text;
}

TTypedValue DateTimeTyped(DBPROCESS* process, int type, TColumnKind kind, BYTE* data,
                          DBINT length) {
  if (type == SYBMSDATETIMEOFFSET) {
    return TypedString(IsoFromLibrary(ConvertedText(process, type, data, length)));
  }
  const TDateTimeParts parts = DateTimeParts(process, type, data);
  if (kind == TColumnKind::Date) return TypedString(IsoDate(parts));
  if (kind == TColumnKind::Time) return TypedString(IsoTime(parts));
  return TypedString(IsoDateTime(parts));
}

bool IsBinary(int type) { return type == SYBBINARY || type == SYBVARBINARY || type == SYBIMAGE; }

bool IsDecimal(int type) { return type == SYBDECIMAL || type == SYBNUMERIC; }

// The current row's value of column (from 1) in its typed form.
TTypedValue ColumnTyped(DBPROCESS* process, int column) {
  const auto [data, length, type, kind] = CurrentData(process, column);
  if (data == nullptr) return {};
  switch (kind) {
    case TColumnKind::Integer:
      return TypedNumber(IntegerText(data, length));
    case TColumnKind::Bit:
      return TypedBoolean(data[0] != 0);
    case TColumnKind::Float:
      return length == 4 ? TypedSingle(Load<float>(data)) : TypedDouble(Load<double>(data));
    case TColumnKind::Money:
      return TypedNumber(MoneyDecimal(data, length));
    case TColumnKind::Date:
    case TColumnKind::Time:
    case TColumnKind::DateTime:
      return DateTimeTyped(process, type, kind, data, length);
    case TColumnKind::Bytes:
    case TColumnKind::Converted:
      break;
  }
  const std::string text = ColumnText(process, column);
  if (IsBinary(type)) return TypedBinary(text);
  if (IsDecimal(type)) return TypedNumber(text);
  return TypedString(text);
}

// ---------------------------------------------------------------------------
// The arguments of one sp_executesql call. The library keeps pointers to
// them until the call is sent.

class TExecuteSql {
 public:
  TExecuteSql(const TParsedStatement& statement, const std::vector<TDbValue>& values) {
    auto emptyText = [&](size_t parameter) {
      return values[parameter].Kind == TDbValue::TKind::Text && values[parameter].Text.empty();
    };
    text_ = statement.Render([&](size_t parameter, size_t) {
      return emptyText(parameter) ? std::string("N''") : ParameterName(parameter);
    });
    for (size_t i = 0; i < values.size(); ++i) {
      if (emptyText(i)) continue;
      if (!definition_.empty()) definition_ += ",";
      definition_ += ParameterName(i) + " " + SqlType(values[i]);
      arguments_.push_back(
          TArgument{ParameterName(i), &values[i], values[i].Bool ? BYTE(1) : BYTE(0)});
    }
  }

  // Queues the call's arguments on process; the caller sends them.
  void Queue(DBPROCESS* process, TCall& call) {
    call.Check(dbrpcinit(process, "sp_executesql", 0));
    QueueText(process, call, nullptr, text_);
    if (arguments_.empty()) return;
    QueueText(process, call, nullptr, definition_);
    for (TArgument& argument : arguments_) QueueValue(process, call, argument);
  }

 private:
  struct TArgument {
    std::string Name;
    const TDbValue* Value;
    BYTE Bit;
  };

  static std::string ParameterName(size_t parameter) {
    return "@P" + std::to_string(parameter + 1);
  }

  static const char* SqlType(const TDbValue& value) {
    switch (value.Kind) {
      case TDbValue::TKind::Int32:
        return "int";
      case TDbValue::TKind::Boolean:
        return "bit";
      case TDbValue::TKind::Text:
        return "nvarchar(max)";
      case TDbValue::TKind::Null:
        break;
    }
    return "nvarchar(4000)";
  }

  static void QueueText(DBPROCESS* process, TCall& call, const char* name,
                        const std::string& text) {
    const int type = text.size() <= kLongestNVarChar ? SYBVARCHAR : SYBNTEXT;
    BYTE* bytes = reinterpret_cast<BYTE*>(const_cast<char*>(text.data()));
    call.Check(dbrpcparam(process, name, 0, type, -1, static_cast<DBINT>(text.size()), bytes));
  }

  static void QueueValue(DBPROCESS* process, TCall& call, TArgument& argument) {
    const char* name = argument.Name.c_str();
    const TDbValue& value = *argument.Value;
    switch (value.Kind) {
      case TDbValue::TKind::Text:
        return QueueText(process, call, name, value.Text);
      case TDbValue::TKind::Int32: {
        BYTE* number = reinterpret_cast<BYTE*>(const_cast<int32_t*>(&value.Int));
        call.Check(dbrpcparam(process, name, 0, SYBINT4, -1, -1, number));
        return;
      }
      case TDbValue::TKind::Boolean:
        call.Check(dbrpcparam(process, name, 0, SYBBIT, -1, -1, &argument.Bit));
        return;
      case TDbValue::TKind::Null:  // a zero length sends NULL
        call.Check(dbrpcparam(process, name, 0, SYBVARCHAR, -1, 0, nullptr));
        return;
    }
  }

  std::string text_;
  std::string definition_;
  std::vector<TArgument> arguments_;
};

// ---------------------------------------------------------------------------

// One open DB-Library connection and the messages of the calls made on it.
class TProcess {
 public:
  explicit TProcess(DBPROCESS* process) : process_(process) {}
  ~TProcess() {
    TCall call(messages_);
    dbclose(process_);
  }
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  DBPROCESS* Handle() const { return process_; }
  TMessages& Messages() { return messages_; }

  // Runs a batch of fixed statements and reads all it returns.
  void RunBatch(const char* sql) {
    TCall call(messages_);
    call.Check(dbcmd(process_, sql));
    call.Check(dbsqlexec(process_));
    SkipResults(call);
  }

  // The first column of the first row of a fixed query, read as an integer.
  int64_t QueryInteger(const char* sql) {
    TCall call(messages_);
    call.Check(dbcmd(process_, sql));
    call.Check(dbsqlexec(process_));
    int64_t value = 0;
    while (call.Check(dbresults(process_)) != NO_MORE_RESULTS) {
      while (call.Check(dbnextrow(process_)) != NO_MORE_ROWS) {
        if (dbnumcols(process_) > 0 && dbdata(process_, 1) != nullptr) {
          value = std::stoll(ColumnText(process_, 1));
        }
      }
    }
    return value;
  }

  void Send(TExecuteSql arguments) {
    TCall call(messages_);
    arguments.Queue(process_, call);
    call.Check(dbrpcsend(process_));
    call.Check(dbsqlok(process_));
  }

  // Moves to the first result set with columns; false when the answer has
  // none left.
  bool NextResultSet() {
    TCall call(messages_);
    while (call.Check(dbresults(process_)) != NO_MORE_RESULTS) {
      if (dbnumcols(process_) > 0) return true;
    }
    return false;
  }

  // Reads the rest of the answer, dropping its rows.
  void SkipResults(TCall& call) {
    while (call.Check(dbresults(process_)) != NO_MORE_RESULTS) call.Check(dbcanquery(process_));
  }

  // The row count the server reported for the last statement of the answer
  // just read; 0 when it reported none.
  int64_t LastCount() const {
    const DBINT count = dbcount(process_);
    return count < 0 ? 0 : count;
  }

  // Drops what remains of the answer. Errors are ignored: a connection
  // whose answer was cut short is not used again.
  void Cancel() noexcept {
    TCall call(messages_);
    dbcancel(process_);
  }

 private:
  DBPROCESS* process_;
  TMessages messages_;
};

// The rows of the current result set. The rest of the answer is read when
// the last row has been fetched, and dropped when the rows go before that.
class TMsSqlRows : public TFetchedRows {
 public:
  // An answer without a result set has no columns.
  TMsSqlRows(TProcess& process, bool hasResultSet) : process_(process), pending_(process) {
    if (!hasResultSet) {
      pending_.Done();
      Start({});
      return;
    }
    DBPROCESS* handle = process_.Handle();
    std::vector<std::string> columns;
    for (int i = 1; i <= dbnumcols(handle); ++i) columns.emplace_back(dbcolname(handle, i));
    Start(std::move(columns));
  }

  // The library keeps the row last fetched until the next one.
  TTypedValue Typed(size_t column) const override {
    TCall call(process_.Messages());
    TTypedValue value = ColumnTyped(process_.Handle(), static_cast<int>(column) + 1);
    call.Check(SUCCEED);  // a conversion the library reported
    return value;
  }

 protected:
  bool FetchRow(std::vector<std::string>& row) override {
    if (pending_.IsDone()) return false;
    DBPROCESS* handle = process_.Handle();
    TCall call(process_.Messages());
    STATUS status;
    while ((status = call.Check(dbnextrow(handle))) > 0) {
      // A COMPUTE row (numbered from 1): not part of the result set.
    }
    if (status == NO_MORE_ROWS) {
      process_.SkipResults(call);
      pending_.Done();
      return false;
    }
    if (status != REG_ROW) call.Fail();
    row.clear();
    for (int i = 1; i <= dbnumcols(handle); ++i) row.push_back(ColumnText(handle, i));
    call.Check(SUCCEED);  // a conversion the library reported
    return true;
  }

 private:
  // Cancels the answer on destruction unless it was read to the end; a
  // member, so that it also runs when the constructor throws.
  class TPending {
   public:
    explicit TPending(TProcess& process) : process_(process) {}
    ~TPending() {
      if (!done_) process_.Cancel();
    }
    TPending(const TPending&) = delete;
    TPending& operator=(const TPending&) = delete;
    void Done() { done_ = true; }
    bool IsDone() const { return done_; }

   private:
    TProcess& process_;
    bool done_ = false;
  };

  TProcess& process_;
  TPending pending_;
};

class TMsSqlStatement : public TDbStatement {
 public:
  TMsSqlStatement(TProcess& process, const TParsedStatement& statement)
      : process_(process), statement_(statement) {}

  std::unique_ptr<TDbRows> Open(const std::vector<TDbValue>& values) override {
    process_.Send(TExecuteSql(statement_, values));
    const bool hasResultSet = process_.NextResultSet();
    return std::make_unique<TMsSqlRows>(process_, hasResultSet);
  }

  int64_t Execute(const std::vector<TDbValue>& values) override {
    process_.Send(TExecuteSql(statement_, values));
    TCall call(process_.Messages());
    process_.SkipResults(call);
    return process_.LastCount();
  }

 private:
  TProcess& process_;
  const TParsedStatement statement_;
};

// ---------------------------------------------------------------------------
// Login.

struct TLoginDeleter {
  void operator()(LOGINREC* login) const { dbloginfree(login); }
};
using TLogin = std::unique_ptr<LOGINREC, TLoginDeleter>;

// The server name as DB-Library reads it: "host,port" (as SQL Server's own
// tools write it) becomes "host:port".
std::string ServerName(const std::string& host) {
  if (host.empty()) return "localhost";
  const size_t comma = host.rfind(',');
  if (comma == std::string::npos || comma + 1 == host.size()) return host;
  const std::string port = host.substr(comma + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return host;
  }
  return host.substr(0, comma) + ":" + port;
}

std::unique_ptr<TProcess> Login(const TDBJson& db) {
  InitialiseClientLibrary();
  TMessages messages;
  TCall call(messages);
  TLogin login(dblogin());
  if (!login) call.Fail();
  call.Check(DBSETLAPP(login.get(), "tesk"));
  if (!db.user.empty()) call.Check(DBSETLUSER(login.get(), db.user.c_str()));
  call.Check(DBSETLPWD(login.get(), db.password.c_str()));
  call.Check(DBSETLCHARSET(login.get(), db.charset.empty() ? "UTF-8" : db.charset.c_str()));
  if (!db.database.empty()) call.Check(DBSETLDBNAME(login.get(), db.database.c_str()));
  call.Check(DBSETLVERSION(login.get(), DBVERSION_74));
  const std::string server = ServerName(db.host);
  DBPROCESS* handle = dbopen(login.get(), server.c_str());
  if (handle == nullptr) {
    throw TDbError(messages.Text("the database server could not be reached"));
  }
  auto process = std::make_unique<TProcess>(handle);
  process->RunBatch(kSessionSetup);
  return process;
}

class TMsSqlConnection : public TDbConnection {
 public:
  explicit TMsSqlConnection(const TDBJson& db) : db_(db), process_(Login(db_)) {}

  void StartTransaction() override { process_->RunBatch("BEGIN TRANSACTION"); }
  void Commit() override { process_->RunBatch("COMMIT"); }
  // The server refuses a ROLLBACK without a transaction, and a statement
  // error may already have ended it.
  void Rollback() override {
    if (process_->QueryInteger("SELECT @@TRANCOUNT") > 0) process_->RunBatch("ROLLBACK");
  }
  // A new login: the old session ends, and the server rolls back its open
  // transaction. REQUIRES: no statement of this connection is left.
  void ResetSession() override {
    std::unique_ptr<TProcess> fresh = Login(db_);
    process_ = std::move(fresh);
  }

  std::unique_ptr<TDbStatement> Prepare(const TParsedStatement& statement) override {
    return std::make_unique<TMsSqlStatement>(*process_, statement);
  }

 private:
  const TDBJson db_;  // kept to log in again on ResetSession
  std::unique_ptr<TProcess> process_;
};

}  // namespace

std::unique_ptr<TDbConnection> ConnectMsSql(const TDBJson& db) {
  return std::make_unique<TMsSqlConnection>(db);
}

}  // namespace tesk
