// The MySQL/MariaDB connector (MariaDB Connector/C). Statements are prepared
// with one "?" per placeholder occurrence; values travel in the binary
// protocol, apart from the statement text. A connection runs with
// autocommit off and keeps its statements prepared between requests while
// its session is kept (see ResetSession in mariadb.cpp). A session the
// server closed while the connection was idle is replaced when a
// transaction's first statement cannot be sent, and the statement goes out
// again on the new one (see TMariaDbConnection::Run).
//
// The host setting: empty or "localhost" reaches the server's default unix
// socket, a text beginning with "/" names the socket file, anything else a
// TCP host. The port is always the client library's default.
//
// Thread safety: see connection.h. The client library is initialised once
// per process before the first connection.
#pragma once

#include <memory>
#include <string_view>

#include "db/connection.h"

namespace tesk {

// Connects with the settings of db. Throws TDbError.
std::unique_ptr<TDbConnection> ConnectMariaDb(const TDBJson& db);

}  // namespace tesk
