// Running one route method for one request: verb selection, the session
// conditions that guard the method, and the answer. The database steps slot
// in between the conditions and the answer (see RunMethod in dispatch.cpp).
//
// Thread safety: all state lives in the call; the route and configuration are
// only read.
#pragma once

#include <string>

#include "config/configjson.h"
#include "config/routejson.h"
#include "config/urlmatch.h"
#include "http/httpmessage.h"

namespace tesk {

// What a route call reads besides the request.
struct TDispatchContext {
  const TConfigJson& Config;
  const std::string& BaseDir;  // public directory, empty or ending with "/"
};

// Executes AROUTE for the request. ASESSIONFILENAME is the caller's session
// identifier (no directory, no ".ini"). REQUESTVARS is nullptr for a route
// found by its exact key. Every outcome is written into PRESPONSE; most are
// also sent. Errors it does not handle itself (a session file that cannot be
// read) propagate to the caller.
void DispatchRoute(const TDispatchContext& Context, const THTTPRequest& PREQUEST,
                   THTTPResponse& PRESPONSE, const std::string& ASESSIONFILENAME,
                   const TRouteJson& AROUTE, const TRequestVars* REQUESTVARS);

}  // namespace tesk
