// The SQLite connector (libsqlite3): the database is a file on this machine,
// so Tesk runs without a database server.
//
// Settings: `database` names the file (a relative name is taken relative to
// the working directory); host, user, password and charset are ignored. The
// file must exist: it is opened for reading and writing and never created,
// so a mistyped name fails instead of serving an empty database.
//
// Every connection switches the file to write-ahead logging (readers and one
// writer at a time do not block each other) and waits up to kBusyTimeout for
// a lock another connection holds before it fails with "database is locked".
// Statements are prepared with ?1, ?2, ... for the named parameters, once
// per connection and text, and kept. Values
// come back in their storage class's text form: integer in decimal, real as
// FormatFloat writes it, text and blob as their bytes, NULL as "".
//
// Thread safety: see connection.h.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "db/connection.h"

namespace tesk {

// How long a statement waits for a lock held by another connection.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Opens the database file of db. Throws TDbError.
std::unique_ptr<TDbConnection> ConnectSqlite(const TDBJson& db);

}  // namespace tesk
