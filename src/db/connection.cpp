/*
 * Turns a configured driver word into a connection through a fixed connector table, and holds the
 * shared pieces of the database layer: the duplicate-column check for result rows, the
 * plain-statement test, the direct connection source and TDbQuery. A TDbQuery keeps a parsed
 * statement, the statement prepared from it on a connection, and one value slot per parameter.
 * SetParameter fills slots by name, and Open or Execute hands every slot to the prepared statement
 * in one call.
 */
#include "db/connection.h"

#include "db/mariadb.h"
#include "db/mssql.h"
#include "db/postgres.h"
#include "db/sqlite.h"
#include "util/textutil.h"

namespace tesk {

namespace {

using TConnectFunction = std::unique_ptr<TDbConnection> (*)(const TDBJson& db);

// Driver word (compared exactly) and its connector.
struct TConnectorType {
  std::string_view Driver;
  TConnectFunction Connect;
};

// Several mysql words share one connector, and the table order is the order DriverWords reports.
constexpr TConnectorType kConnectorTypes[] = {
    {"mysql", &ConnectMariaDb},    {"mysql5.6", &ConnectMariaDb}, {"mysql5.5", &ConnectMariaDb},
    {"mysql5.1", &ConnectMariaDb}, {"mysql5.0", &ConnectMariaDb}, {"postgre", &ConnectPostgres},
    {"mssql", &ConnectMsSql},      {"sqlite", &ConnectSqlite},
};

const TConnectorType* FindConnectorType(std::string_view driver) {
  for (const TConnectorType& type : kConnectorTypes) {
    if (type.Driver == driver) return &type;
  }
  return nullptr;
}

}  // namespace

void TDbRows::SetColumns(std::vector<std::string> columns) {
  // Each column is compared with every earlier one, so the later name of a pair is reported: for
  // "Id", "name", "ID" the error names "ID". On a throw, columns_ keeps its previous value.
  for (size_t i = 0; i < columns.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (EqualsNoCase(columns[i], columns[j])) {
        throw TDbError("Duplicate column name \"" + columns[i] + "\" in the result");
      }
    }
  }
  columns_ = std::move(columns);
}

bool IsPlainStatement(std::string_view text) {
  // The opening parenthesis counts as space, so "(select 1)" yields the word "select".
  constexpr std::string_view kSpace = " \t\r\n(";
  const size_t start = text.find_first_not_of(kSpace);
  // Empty text, or text of only spaces and parentheses, counts as plain.
  if (start == std::string_view::npos) return true;
  // With no space after the word, find_first_of gives npos and substr stops at the end, so "
  // DELETE" yields "DELETE", which matches ignoring case.
  const std::string_view word = text.substr(start, text.find_first_of(kSpace, start) - start);
  for (std::string_view plain : {"select", "insert", "update", "delete", "with", "values"}) {
    if (EqualsNoCase(word, plain)) return true;
  }
  return false;
}

std::vector<std::string_view> DriverWords() {
  std::vector<std::string_view> words;
  for (const TConnectorType& type : kConnectorTypes) words.push_back(type.Driver);
  return words;
}

std::unique_ptr<TDbConnection> OpenConnection(const TDBJson& db) {
  const TConnectorType* type = FindConnectorType(db.driver);
  // The connector type stays unnamed when the driver word is unknown.
  if (type == nullptr) throw TDbError("Unknown connector type: \"\"");
  return type->Connect(db);
}

void TDirectConnectionSource::Release(std::unique_ptr<TDbConnection> connection,
                                      bool reusable) noexcept {
  (void)reusable;  // every connection is closed
  connection.reset();
}

TDbQuery::TDbQuery(TDbConnection& connection, std::string_view sql, TPrepare when)
    : TDbQuery(connection, std::make_shared<const TParsedStatement>(ParseStatement(sql)), when) {}

TDbQuery::TDbQuery(TDbConnection& connection, std::shared_ptr<const TParsedStatement> statement,
                   TPrepare when)
    : parsed_(std::move(statement)),
      statement_(when == TPrepare::OnRun ? connection.PrepareOnRun(*parsed_)
                                         : connection.Prepare(*parsed_)),
      values_(parsed_->Parameters().size()) {}

void TDbQuery::SetParameter(std::string_view name, TDbValue value) {
  // A default-constructed query has no parsed statement, so the lookup is skipped and the call
  // throws.
  SetParameterAt(parsed_ ? parsed_->Find(name) : std::nullopt, name, std::move(value));
}

void TDbQuery::SetParameterAt(std::optional<size_t> index, std::string_view name, TDbValue value) {
  if (!index || !parsed_) {
    throw std::invalid_argument("Parameter \"" + std::string(name) + "\" not found");
  }
  // The index is used on values_ directly, so it must come from Find on this query's own parsed
  // statement.
  values_[*index] = std::move(value);
}

TDbStatement& TDbQuery::Prepared() {
  if (!statement_) throw TDbError("No statement is prepared: the database is not connected");
  return *statement_;
}

std::unique_ptr<TDbRows> TDbQuery::Open() { return Prepared().Open(values_); }

int64_t TDbQuery::Execute() { return Prepared().Execute(values_); }

}  // namespace tesk
