// The PostgreSQL connector (libpq). Statements are prepared with $1, $2, ...
// for the named parameters and run with the values sent apart from the text.
// A connection stays in pipeline mode: a request's BEGIN, statement and
// transaction end go out together, each statement text is prepared once per
// connection and kept, and the session reset goes out without waiting.
//
// The host setting: empty or "localhost" reaches the server's default unix
// socket, a text beginning with "/" names a socket directory, anything else
// a TCP host. The port is always the client library's default.
//
// Thread safety: see connection.h.
#pragma once

#include <memory>
#include <string_view>

#include "db/connection.h"

namespace tesk {

// Connects with the settings of db. Throws TDbError.
std::unique_ptr<TDbConnection> ConnectPostgres(const TDBJson& db);

}  // namespace tesk
