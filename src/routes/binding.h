// Where statement parameter values come from and how a field's `escape` word
// turns the value text into a typed parameter value.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/urlmatch.h"
#include "db/connection.h"
#include "http/httpmessage.h"
#include "http/sessionfile.h"

namespace tesk {

// The INI section that holds a session's values.
inline constexpr const char* kSessionSection = "Main";

// Field name prefixes that read a session value and a URL variable.
inline constexpr std::string_view kSessionPrefix = "_session_";
inline constexpr std::string_view kRequestPrefix = "_request_";

// Where a field's value comes from, worked out from its name once:
//   "_session_<key>"  the session key <key> of section "Main"
//   "_request_<var>"  the URL variable <var> (exact name)
//   anything else     the first request field of that name, ASCII case
//                     ignored: form fields of the body for "POST", query
//                     fields for every other method
struct TFieldOrigin {
  enum class TSource { Session, UrlVariable, Request };
  TSource Source = TSource::Request;
  std::string Key;  // the name without its prefix
};
TFieldOrigin FieldOriginOf(const std::string& fieldName);

// The value text of a field, never failing: "" for a session key, URL
// variable or request field that is absent, and for every URL variable of a
// route found by its exact path (requestVars is then nullptr).
std::string FieldValue(const TFieldOrigin& origin, const THTTPRequest& request,
                       const TSessionFile& session, const TRequestVars* requestVars);

// Makes a parameter value of a field's value text.
using TEscapeConversion = TDbValue (*)(const std::string& text);

// The conversion that escape word escape names:
//   "string"            the text unchanged
//   "md5"               the MD5 digest of its bytes, 32 lower-case hex digits
//   "integer"           a signed 32-bit integer; -1 when empty, malformed or out of range
//   "bool", "boolean"   see ParseBooleanText
// nullptr for any other word (the parameter is then not bound).
TEscapeConversion FindConversion(std::string_view escape);

// Every word of the table above, in table order.
std::vector<std::string_view> EscapeWords();

// What a conversion makes of the value text, for those that describe a
// route rather than run it (the API description): Unbound for nullptr, the
// conversion of an unknown escape word.
enum class TEscapeKind { Unbound, Text, Md5, Integer, Boolean };
TEscapeKind EscapeKindOf(TEscapeConversion convert);

// A number (decimal, optional sign, fraction and exponent) is true when it
// is not zero; otherwise "True" is true and "False" false, letter case
// ignored; any other text is false.
bool ParseBooleanText(std::string_view text);

}  // namespace tesk
