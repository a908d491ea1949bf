// The Microsoft SQL Server connector (FreeTDS DB-Library, TDS 7.4).
//
// Statements run as remote procedure calls of sp_executesql: each named
// parameter becomes @P1, @P2, ... (by order of first occurrence) and its
// value travels as a typed RPC argument (nvarchar(max), int or bit), apart
// from the statement text. An empty text is the one exception: DB-Library
// cannot send an empty string argument (a zero length means NULL), so its
// marks are written as the constant N''. No value ever becomes statement
// text. There is no server-side prepare: the server reports a bad statement
// when it runs.
//
// Results: the first result set of a run is its rows; statements before it
// that return none are passed over, later result sets are read and dropped.
// The affected-row count of Execute is the one the server reports for the
// last statement of the text.
//
// The host setting: "host", "host:port" or "host,port"; empty means
// "localhost". The port defaults to 1433. No freetds.conf entry is needed:
// the TDS version is set here. An empty charset means UTF-8.
//
// ResetSession closes the connection and logs in again.
//
// Thread safety: see connection.h. DB-Library is initialised once per
// process; its error and message handlers are process-wide and hand every
// message to the connection whose call raised it on the calling thread, so
// connections on different threads never see each other's errors.
#pragma once

#include <memory>
#include <string_view>

#include "db/connection.h"

namespace tesk {

// Connects with the settings of db. Throws TDbError with the server's or
// the library's message.
std::unique_ptr<TDbConnection> ConnectMsSql(const TDBJson& db);

}  // namespace tesk
