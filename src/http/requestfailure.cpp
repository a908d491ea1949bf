// Requests that fail after they were read (see requestfailure.h).
#include "http/requestfailure.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <system_error>

#include "http/listener.h"
#include "http/session.h"
#include "util/textutil.h"

namespace tesk::http_internal {

TFailure DescribeFailure(const std::exception_ptr& thrown) {
  // Rethrowing is the only way to inspect the stored exception. bad_alloc and system_error must be
  // caught before std::exception, from which both derive.
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc& error) {
    return {error.what(), true};
  } catch (const std::system_error& error) {
    const std::error_category& category = error.code().category();
    // Only generic- and system-category codes are errno values; a code of another category that
    // happens to equal ENOMEM must not count as a shortage.
    const bool posix = category == std::generic_category() || category == std::system_category();
    return {error.what(), posix && IsShortageError(error.code().value())};
  } catch (const std::exception& error) {
    return {error.what(), false};
  } catch (...) {
    return {"unknown error", false};
  }
}

std::string WithoutQuery(std::string text, const std::string& url) {
  const size_t mark = url.find('?');
  // No '?', or a '?' at the very end, leaves nothing to cut: "/a?" returns text unchanged.
  if (mark == std::string::npos || mark + 1 == url.size()) return text;
  // Both forms keep the '?': url "/f?k=a\b" yields "?k=a\b" and "?k=a/b", and each occurrence of
  // either in text becomes "?".
  std::string forms[2] = {url.substr(mark), url.substr(mark)};
  std::replace(forms[1].begin(), forms[1].end(), '\\', '/');
  for (const std::string& query : forms) text = ReplacedAll(text, query, "?");
  return text;
}

void SendUnavailableAnswer(TResponseSink& sink, bool headOnly, bool kept) {
  try {
    THTTPResponse response(&sink, headOnly);
    if (kept) response.SetConnectionUse(TConnectionUse::LastOnOpen);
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
