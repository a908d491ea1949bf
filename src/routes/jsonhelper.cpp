#include "routes/jsonhelper.h"

#include <cstdio>

namespace tesk {

namespace {

// The escape of c, or nullptr when c is copied as it is.
const char* ShortEscape(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '/':
      return "\\/";
    case '"':
      return "\\\"";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

}  // namespace

std::string Escape(std::string_view text, bool keepSlash) {
  std::string escaped;
  // The eight extra bytes leave room for a few escapes before the string has to grow.
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    // Checked before the table lookup so that keepSlash lets "/" skip its "\/" escape.
    if (c == '/' && keepSlash) {
      escaped += c;
    } else if (const char* replacement = ShortEscape(c)) {
      escaped += replacement;
    } else if (static_cast<unsigned char>(c) < 32) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned char>(c));
      escaped += buffer;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string JsonValue(const TTypedValue& value) {
  switch (value.Kind) {
    case TTypedValue::TKind::Null:
      return "null";
    case TTypedValue::TKind::Number:
    case TTypedValue::TKind::Boolean:
      return value.Text;
    case TTypedValue::TKind::String:
      break;
  }
  return '"' + Escape(value.Text) + '"';
}

}  // namespace tesk
