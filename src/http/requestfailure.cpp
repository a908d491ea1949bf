// Requests that fail after they were read (see requestfailure.h).
#include "http/requestfailure.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "http/listener.h"
#include "http/session.h"

namespace tesk::http_internal {

TFailure DescribeFailure(const std::exception_ptr& Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::bad_alloc& error) {
    return {error.what(), true};
  } catch (const std::system_error& error) {
    const std::error_category& category = error.code().category();
    const bool posix = category == std::generic_category() || category == std::system_category();
    return {error.what(), posix && IsShortageError(error.code().value())};
  } catch (const std::exception& error) {
    return {error.what(), false};
  } catch (...) {
    return {"unknown error", false};
  }
}

std::string WithoutQuery(std::string Text, const std::string& URL) {
  const size_t mark = URL.find('?');
  if (mark == std::string::npos || mark + 1 == URL.size()) return Text;
  std::string forms[2] = {URL.substr(mark), URL.substr(mark)};
  std::replace(forms[1].begin(), forms[1].end(), '\\', '/');
  for (const std::string& query : forms) {
    for (size_t at = Text.find(query); at != std::string::npos; at = Text.find(query, at + 1)) {
      Text.replace(at, query.size(), "?");
    }
  }
  return Text;
}

void SendUnavailableAnswer(TResponseSink& Sink, bool HeadOnly, bool Kept) {
  try {
    THTTPResponse response(&Sink, HeadOnly);
    if (Kept) response.SetConnectionUse(TConnectionUse::LastOnOpen);
    response.Code = 503;
    response.CodeText = ReasonPhrase(503);
    SetCommonHeaders(response);
    response.SetContent("");
    response.Send();
  } catch (...) {
    // Nothing more can be sent.
  }
}

}  // namespace tesk::http_internal
