// Running one route method for one request: verb selection, the session
// conditions that guard the method, the statement (connection, parameter
// binding, execution) and the JSON or HTML answer.
//
// Thread safety: all state lives in the call; the route and configuration are
// only read; connections come from the context's source, one per call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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
// conditions wrote it, another action `escape` inserts values unchanged,
// another `types` answers every JSON value as a string.
inline constexpr std::string_view kExecuteRead = "read";
inline constexpr std::string_view kExecuteWrite = "write";
inline constexpr std::string_view kReturnJson = "json";
inline constexpr std::string_view kReturnHtml = "html";
inline constexpr std::string_view kEscapeHtml = "html";
inline constexpr std::string_view kTypesNative = "native";
inline constexpr std::string_view kStoreFirstRow = "RESULT_FIRST_ROW";

// The session condition operators ("=", "!=", ">", "<"); a condition with
// any other operator never passes.
std::vector<std::string_view> ConditionOperators();

// Whether symbol compares integers, so that its value must be one.
bool IsIntegerConditionOperator(std::string_view symbol);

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
