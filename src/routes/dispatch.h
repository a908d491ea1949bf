// Running one route method for one request: verb selection, the session
// conditions that guard the method, the statement (connection, parameter
// binding, execution) and the JSON or HTML answer.
//
// Thread safety: all state lives in the call; the route and configuration are
// only read; connections come from the context's source, one per call.
#pragma once

#include <string>

#include "config/configjson.h"
#include "config/routejson.h"
#include "config/urlmatch.h"
#include "db/connection.h"
#include "http/httpmessage.h"

namespace tesk {

// What a route call reads besides the request.
struct TDispatchContext {
  const TConfigJson& Config;
  const std::string& BaseDir;    // public directory, empty or ending with "/"
  TConnectionSource& Databases;  // a connection for each call with a statement
};

// Executes Route for the request. SessionId is the caller's session
// identifier (no directory, no ".ini"). RequestVars is nullptr for a route
// found by its exact key. Every outcome is written into Response; most are
// also sent. Errors it does not handle itself (a session file that cannot be
// read) propagate to the caller; database objects are released on every
// path.
void DispatchRoute(const TDispatchContext& Context, const THTTPRequest& Request,
                   THTTPResponse& Response, const std::string& SessionId, const TRouteJson& Route,
                   const TRequestVars* RequestVars);

}  // namespace tesk
