/*
 * Decides where a statement parameter's text comes from and turns that text into a typed database
 * value. FieldOriginOf splits a field name into a source and key once, and FieldValue later reads
 * the key from the session, the URL variables or the request. One table of escape words drives
 * FindConversion, EscapeWords and EscapeKindOf, so a word added to it is known to all three.
 */
#include "routes/binding.h"

#include <cstdlib>

#include "util/helputils.h"
#include "util/textutil.h"

namespace tesk {

namespace {

TDbValue TextValue(const std::string& text) { return TDbValue::OfText(text); }
TDbValue Md5Value(const std::string& text) { return TDbValue::OfText(Md5Hex(text)); }
TDbValue IntegerValue(const std::string& text) {
  return TDbValue::OfInt32(ParseInt32(text).value_or(-1));
}
TDbValue BooleanValue(const std::string& text) {
  return TDbValue::OfBoolean(ParseBooleanText(text));
}

struct TEscapeType {
  std::string_view Word;
  TEscapeConversion Convert;
  TEscapeKind Kind;
};

// EscapeKindOf matches by function pointer and takes the first row; "bool" and "boolean" share
// BooleanValue and the same kind, so either row gives Boolean.
constexpr TEscapeType kEscapeTypes[] = {
    {"string", &TextValue, TEscapeKind::Text},        {"md5", &Md5Value, TEscapeKind::Md5},
    {"integer", &IntegerValue, TEscapeKind::Integer}, {"bool", &BooleanValue, TEscapeKind::Boolean},
    {"boolean", &BooleanValue, TEscapeKind::Boolean},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits at pos; returns how many there were.
size_t SkipDigits(std::string_view text, size_t& pos) {
  size_t start = pos;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return pos - start;
}

// Whether text as a whole is a decimal number: [sign] digits [. digits]
// [e [sign] digits], with at least one digit before the exponent.
bool IsDecimalNumber(std::string_view text) {
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  size_t digits = SkipDigits(text, pos);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    digits += SkipDigits(text, pos);
  }
  // Digits on both sides of the point are counted together, so ".5" and "5." pass while "." and
  // "+" alone fail.
  if (digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are not numbers.
    if (SkipDigits(text, pos) == 0) return false;
  }
  // Trailing text rejects the whole, so "12abc" or " 1" is not a number and falls through to the
  // "True" comparison.
  return pos == text.size();
}

}  // namespace

TFieldOrigin FieldOriginOf(const std::string& fieldName) {
  // The session prefix is tested first; a name that is exactly a prefix yields an empty key.
  if (fieldName.starts_with(kSessionPrefix)) {
    return {TFieldOrigin::TSource::Session, fieldName.substr(kSessionPrefix.size())};
  }
  if (fieldName.starts_with(kRequestPrefix)) {
    return {TFieldOrigin::TSource::UrlVariable, fieldName.substr(kRequestPrefix.size())};
  }
  return {TFieldOrigin::TSource::Request, fieldName};
}

std::string FieldValue(const TFieldOrigin& origin, const THTTPRequest& request,
                       const TSessionFile& session, const TRequestVars* requestVars) {
  switch (origin.Source) {
    case TFieldOrigin::TSource::Session:
      return session.ReadString(kSessionSection, origin.Key, "");
    case TFieldOrigin::TSource::UrlVariable: {
      const std::string* value = requestVars ? requestVars->Find(origin.Key) : nullptr;
      return value ? *value : "";
    }
    case TFieldOrigin::TSource::Request:
      break;
  }
  // Request origins arrive here through the break above.
  return request.Method == "POST" ? request.ContentField(origin.Key)
                                  : request.QueryField(origin.Key);
}

TEscapeConversion FindConversion(std::string_view escape) {
  for (const TEscapeType& type : kEscapeTypes) {
    if (type.Word == escape) return type.Convert;
  }
  return nullptr;
}

std::vector<std::string_view> EscapeWords() {
  std::vector<std::string_view> words;
  for (const TEscapeType& type : kEscapeTypes) words.push_back(type.Word);
  return words;
}

TEscapeKind EscapeKindOf(TEscapeConversion convert) {
  for (const TEscapeType& type : kEscapeTypes) {
    if (type.Convert == convert) return type.Kind;
  }
  return TEscapeKind::Unbound;
}

bool ParseBooleanText(std::string_view text) {
  // The copy gives strtod a terminated string; since the whole text was checked, "2e3" gives true
  // and "0.0" false.
  if (IsDecimalNumber(text)) return std::strtod(std::string(text).c_str(), nullptr) != 0;
  return EqualsNoCase(text, "True");
}

}  // namespace tesk
