// Test databases for the SQLite connector: creates a database file from SQL
// text and reads values back, straight through libsqlite3, so that what a
// test sets up or checks does not depend on the code under test.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace tesk::testing {

// Creates (or opens) the database file at path and runs sql in it. Throws
// std::runtime_error with SQLite's message on failure.
inline void ExecSqlite(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int status =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  char* error = nullptr;
  if (status == SQLITE_OK) status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : (db ? sqlite3_errmsg(db) : "out of memory");
  sqlite3_free(error);
  sqlite3_close_v2(db);
  if (status != SQLITE_OK) throw std::runtime_error(message + " in: " + sql);
}

// The rows of sql, each row's values joined by "|" and rows by ";" (NULL
// reads as "NULL"), as a short text to compare with.
inline std::string QuerySqlite(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    throw std::runtime_error("cannot open " + path);
  }
  sqlite3_stmt* stmt = nullptr;
  std::string result;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    for (bool first = true; sqlite3_step(stmt) == SQLITE_ROW; first = false) {
      if (!first) result += ';';
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) result += '|';
        const unsigned char* text = sqlite3_column_text(stmt, i);
        result += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
    }
  } else {
    result = std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return result;
}

}  // namespace tesk::testing
