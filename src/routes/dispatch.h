// Running one route plan's method for one request: verb selection, the
// session conditions that guard the method, the statement (connection,
// parameter binding, execution) and the JSON or HTML answer. What a word of
// the route file means was settled when the plan was compiled.
//
// Thread safety: all state lives in the call; the plan and configuration are
// only read; connections come from the context's source, one per call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "config/configjson.h"
#include "config/urlmatch.h"
#include "db/connection.h"
#include "http/httpmessage.h"
#include "http/session.h"
#include "routes/routeplan.h"

namespace tesk {

// The kinds of database failure a route call counts.
enum class TDbErrorKind { Connect, PoolTimeout, Read, Write };
inline constexpr size_t kDbErrorKinds = 4;

// Database failures of route calls by kind, for the metrics. Thread safety:
// Add and Count run on any number of threads at once.
class TDbErrorCounts {
 public:
  void Add(TDbErrorKind kind) { counts_[static_cast<size_t>(kind)].fetch_add(1); }
  uint64_t Count(TDbErrorKind kind) const { return counts_[static_cast<size_t>(kind)].load(); }

 private:
  std::array<std::atomic<uint64_t>, kDbErrorKinds> counts_{};
};

// What a route call reads besides the request.
struct TDispatchContext {
  const TConfigJson& Config;
  const std::string& BaseDir;          // public directory, empty or ending with "/"
  TConnectionSource& Databases;        // a connection for each call with a statement
  TDbErrorCounts* DbErrors = nullptr;  // counts the call's failures when set
};

// Executes the plan of route for the request. session is the caller's session as read
// when the request began: the conditions are checked on its values, and what
// the route stores in the session goes through its store. requestVars is
// nullptr for a route found by its exact key. Every outcome is written into
// response; most are also sent. Errors it does not handle itself (a session
// that cannot be stored) propagate to the caller; database objects are
// released on every path.
void DispatchRoute(const TDispatchContext& context, const THTTPRequest& request,
                   THTTPResponse& response, TRequestSession& session, const TRoutePlan& route,
                   const TRequestVars* requestVars);

}  // namespace tesk
