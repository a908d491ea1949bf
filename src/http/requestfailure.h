// Requests that fail after they were read: what the failure says (and
// whether a resource ran out), its text made safe for the log, and the
// "503 Service Unavailable" answer for a shortage.
//
// Internal to the HTTP server: THTTPServer::AnswerFailedRequest uses it
// while it handles the exception that ended a request.
// Ownership: nothing is kept; the sink stays the caller's.
// Thread safety: the functions keep no state; any thread may call them.
#pragma once

#include <exception>
#include <string>

#include "http/httpmessage.h"

namespace tesk::http_internal {

struct TFailure {
  std::string Text;
  bool Shortage = false;  // a resource ran out
};

// What the exception thrown says, and whether it is a shortage.
TFailure DescribeFailure(const std::exception_ptr& thrown);

// text with every copy of url's query string cut out: error texts name files
// after the request url (with "\" written as "/"), and a query string may
// hold a secret, as the reload url's does.
std::string WithoutQuery(std::string text, const std::string& url);

// "503 Service Unavailable" with the common headers and an empty body, for a
// request that could not be served for lack of a resource; on a kept
// connection it says that the connection ends. A client gone away meanwhile
// is no further failure.
void SendUnavailableAnswer(TResponseSink& sink, bool headOnly, bool kept);

}  // namespace tesk::http_internal
