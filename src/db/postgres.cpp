#include "db/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The first line of the connection's last error text; the lines after it
// only point into the statement.
std::string ErrorText(PGconn* Conn) {
  std::string text = PQerrorMessage(Conn);
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Throws the connection's error unless Result has one of the good states.
TResult Checked(PGconn* Conn, PGresult* Result) {
  TResult owned(Result);
  ExecStatusType status = owned ? PQresultStatus(owned.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw TDbError(ErrorText(Conn));
  return owned;
}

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

class TPostgresStatement : public TDbStatement {
 public:
  TPostgresStatement(PGconn* Conn, size_t ParameterCount)
      : conn_(Conn), parameter_count_(static_cast<int>(ParameterCount)) {}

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
    pointers.resize(static_cast<size_t>(parameter_count_), nullptr);
    return Checked(
        conn_, PQexecPrepared(conn_, "", parameter_count_, pointers.data(), nullptr, nullptr, 0));
  }

  PGconn* conn_;
  int parameter_count_;
};

class TPostgresConnection : public TDbConnection {
 public:
  TPostgresConnection(TConn Conn, std::string_view TypeName)
      : conn_(std::move(Conn)), type_name_(TypeName) {}

  std::string_view TypeName() const override { return type_name_; }
  void StartTransaction() override { Run("BEGIN"); }
  void Commit() override { Run("COMMIT"); }
  void Rollback() override {
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) Run("ROLLBACK");
  }
  void ResetSession() override { Run("DISCARD ALL"); }

  // An idle connection has nothing to read; when it has, the server ended
  // it or sent a notice, and reading tells which.
  bool IsAlive() override {
    if (PQstatus(conn_.get()) != CONNECTION_OK) return false;
    pollfd socket{PQsocket(conn_.get()), POLLIN, 0};
    int ready = ::poll(&socket, 1, 0);
    if (ready == 0) return true;
    return ready > 0 && PQconsumeInput(conn_.get()) && PQstatus(conn_.get()) == CONNECTION_OK;
  }

  std::unique_ptr<TDbStatement> Prepare(const TParsedStatement& Statement) override {
    std::string text = Statement.Render([](size_t Parameter, size_t) {
      return std::string("$").append(std::to_string(Parameter + 1));
    });
    const int count = static_cast<int>(Statement.Parameters().size());
    Checked(conn_.get(), PQprepare(conn_.get(), "", text.c_str(), count, nullptr));
    return std::make_unique<TPostgresStatement>(conn_.get(), Statement.Parameters().size());
  }

 private:
  void Run(const char* Command) { Checked(conn_.get(), PQexec(conn_.get(), Command)); }

  TConn conn_;
  std::string_view type_name_;
};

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
