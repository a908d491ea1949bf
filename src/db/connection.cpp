#include "db/connection.h"

#include "db/mariadb.h"
#include "db/mssql.h"
#include "db/postgres.h"
#include "db/sqlite.h"
#include "util/textutil.h"

namespace tesk {

namespace {

using TConnectFunction = std::unique_ptr<TDbConnection> (*)(const TDBJson& Db,
                                                            std::string_view TypeName);

// Driver word (compared exactly), connector type name and its connector.
struct TConnectorType {
  std::string_view Driver;
  std::string_view TypeName;
  TConnectFunction Connect;
};

constexpr TConnectorType kConnectorTypes[] = {
    {"mysql", "MySQL 5.6", &ConnectMariaDb},    {"mysql5.6", "MySQL 5.6", &ConnectMariaDb},
    {"mysql5.5", "MySQL 5.5", &ConnectMariaDb}, {"mysql5.1", "MySQL 5.1", &ConnectMariaDb},
    {"mysql5.0", "MySQL 5.0", &ConnectMariaDb}, {"postgre", "PostgreSQL", &ConnectPostgres},
    {"mssql", "MSSQLServer", &ConnectMsSql},
    {"sqlite", "SQLite", &ConnectSqlite},
};

const TConnectorType* FindConnectorType(std::string_view Driver) {
  for (const TConnectorType& type : kConnectorTypes) {
    if (type.Driver == Driver) return &type;
  }
  return nullptr;
}

}  // namespace

void TDbRows::SetColumns(std::vector<std::string> Columns) {
  for (size_t i = 0; i < Columns.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (EqualsNoCase(Columns[i], Columns[j])) {
        throw TDbError("Duplicate column name \"" + Columns[i] + "\" in the result");
      }
    }
  }
  columns_ = std::move(Columns);
}

std::string_view ConnectorTypeName(std::string_view Driver) {
  const TConnectorType* type = FindConnectorType(Driver);
  return type ? type->TypeName : std::string_view();
}

std::vector<std::string_view> DriverWords() {
  std::vector<std::string_view> words;
  for (const TConnectorType& type : kConnectorTypes) words.push_back(type.Driver);
  return words;
}

std::unique_ptr<TDbConnection> OpenConnection(const TDBJson& Db) {
  const TConnectorType* type = FindConnectorType(Db.driver);
  // The connector type stays unnamed when the driver word is unknown.
  if (type == nullptr) throw TDbError("Unknown connector type: \"\"");
  return type->Connect(Db, type->TypeName);
}

void TDirectConnectionSource::Release(std::unique_ptr<TDbConnection> Connection,
                                      bool Reusable) noexcept {
  (void)Reusable;  // every connection is closed
  Connection.reset();
}

TDbQuery::TDbQuery(TDbConnection& Connection, std::string_view Sql, TPrepare When)
    : parsed_(ParseStatement(Sql)),
      statement_(When == TPrepare::OnRun ? Connection.PrepareOnRun(parsed_)
                                         : Connection.Prepare(parsed_)),
      values_(parsed_.Parameters().size()) {}

void TDbQuery::SetParameter(std::string_view Name, TDbValue Value) {
  std::optional<size_t> index = parsed_.Find(Name);
  if (!index) throw std::invalid_argument("Parameter \"" + std::string(Name) + "\" not found");
  values_[*index] = std::move(Value);
}

TDbStatement& TDbQuery::Prepared() {
  if (!statement_) throw TDbError("No statement is prepared: the database is not connected");
  return *statement_;
}

std::unique_ptr<TDbRows> TDbQuery::Open() { return Prepared().Open(values_); }

int64_t TDbQuery::Execute() { return Prepared().Execute(values_); }

}  // namespace tesk
