#include "routes/binding.h"

#include <cstdlib>

#include "util/helputils.h"
#include "util/textutil.h"

namespace tesk {

namespace {

constexpr std::string_view kSessionPrefix = "_session_";
constexpr std::string_view kRequestPrefix = "_request_";

TDbValue TextValue(const std::string& Text) { return TDbValue::OfText(Text); }
TDbValue Md5Value(const std::string& Text) { return TDbValue::OfText(Md5Hex(Text)); }
TDbValue IntegerValue(const std::string& Text) {
  return TDbValue::OfInt32(ParseInt32(Text).value_or(-1));
}
TDbValue BooleanValue(const std::string& Text) {
  return TDbValue::OfBoolean(ParseBooleanText(Text));
}

struct TEscapeType {
  std::string_view Word;
  TDbValue (*Convert)(const std::string& Text);
};

constexpr TEscapeType kEscapeTypes[] = {
    {"string", &TextValue},  {"md5", &Md5Value},         {"integer", &IntegerValue},
    {"bool", &BooleanValue}, {"boolean", &BooleanValue},
};

const TEscapeType* FindEscapeType(std::string_view Word) {
  for (const TEscapeType& type : kEscapeTypes) {
    if (type.Word == Word) return &type;
  }
  return nullptr;
}

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// Skips a run of digits at Pos; returns how many there were.
size_t SkipDigits(std::string_view Text, size_t& Pos) {
  size_t start = Pos;
  while (Pos < Text.size() && IsDigit(Text[Pos])) ++Pos;
  return Pos - start;
}

// Whether Text as a whole is a decimal number: [sign] digits [. digits]
// [e [sign] digits], with at least one digit before the exponent.
bool IsDecimalNumber(std::string_view Text) {
  size_t pos = 0;
  if (pos < Text.size() && (Text[pos] == '+' || Text[pos] == '-')) ++pos;
  size_t digits = SkipDigits(Text, pos);
  if (pos < Text.size() && Text[pos] == '.') {
    ++pos;
    digits += SkipDigits(Text, pos);
  }
  if (digits == 0) return false;
  if (pos < Text.size() && (Text[pos] == 'e' || Text[pos] == 'E')) {
    ++pos;
    if (pos < Text.size() && (Text[pos] == '+' || Text[pos] == '-')) ++pos;
    if (SkipDigits(Text, pos) == 0) return false;
  }
  return pos == Text.size();
}

}  // namespace

std::string GetValueByType(const std::string& FieldName, const THTTPRequest& Request,
                           const TSessionFile& Session, const TRequestVars* RequestVars) {
  if (FieldName.starts_with(kSessionPrefix)) {
    return Session.ReadString(kSessionSection, FieldName.substr(kSessionPrefix.size()), "");
  }
  if (FieldName.starts_with(kRequestPrefix)) {
    if (RequestVars == nullptr) return "";
    const std::string* value = RequestVars->Find(FieldName.substr(kRequestPrefix.size()));
    return value ? *value : "";
  }
  return Request.Method == "POST" ? Request.ContentField(FieldName) : Request.QueryField(FieldName);
}

std::optional<TDbValue> ConvertByEscape(std::string_view Escape, const std::string& Text) {
  const TEscapeType* type = FindEscapeType(Escape);
  if (type == nullptr) return std::nullopt;
  return type->Convert(Text);
}

bool IsKnownEscape(std::string_view Escape) { return FindEscapeType(Escape) != nullptr; }

std::vector<std::string_view> EscapeWords() {
  std::vector<std::string_view> words;
  for (const TEscapeType& type : kEscapeTypes) words.push_back(type.Word);
  return words;
}

bool ParseBooleanText(std::string_view Text) {
  if (IsDecimalNumber(Text)) return std::strtod(std::string(Text).c_str(), nullptr) != 0;
  return EqualsNoCase(Text, "True");
}

}  // namespace tesk
