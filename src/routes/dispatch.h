// Running one route method for one request: verb selection, the session
// conditions that guard the method, the statement (connection, parameter
// binding, execution) and the JSON or HTML answer.
//
// Thread safety: all state lives in the call; the route and configuration are
// only read; connections come from the context's source, one per call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/configjson.h"
#include "config/routejson.h"
#include "config/urlmatch.h"
#include "db/connection.h"
#include "http/httpmessage.h"
#include "http/session.h"

namespace tesk {

// The words of a method definition that DispatchRoute acts on, compared
// exactly. Any other word is kept as written and does nothing: another
// `execute` runs no statement, another `return` leaves the body as the
// conditions wrote it, another action `escape` inserts values unchanged.
inline constexpr std::string_view kExecuteRead = "read";
inline constexpr std::string_view kExecuteWrite = "write";
inline constexpr std::string_view kReturnJson = "json";
inline constexpr std::string_view kReturnHtml = "html";
inline constexpr std::string_view kEscapeHtml = "html";
inline constexpr std::string_view kStoreFirstRow = "RESULT_FIRST_ROW";

// The session condition operators ("=", "!=", ">", "<"); a condition with
// any other operator never passes.
std::vector<std::string_view> ConditionOperators();

// Whether symbol compares integers, so that its value must be one.
bool IsIntegerConditionOperator(std::string_view symbol);

// What a route call reads besides the request.
struct TDispatchContext {
  const TConfigJson& Config;
  const std::string& BaseDir;    // public directory, empty or ending with "/"
  TConnectionSource& Databases;  // a connection for each call with a statement
};

// Executes route for the request. session is the caller's session as read
// when the request began: the conditions are checked on its values, and what
// the route stores in the session goes through its store. requestVars is
// nullptr for a route found by its exact key. Every outcome is written into
// response; most are also sent. Errors it does not handle itself (a session
// that cannot be stored) propagate to the caller; database objects are
// released on every path.
void DispatchRoute(const TDispatchContext& context, const THTTPRequest& request,
                   THTTPResponse& response, TRequestSession& session, const TRouteJson& route,
                   const TRequestVars* requestVars);

}  // namespace tesk
