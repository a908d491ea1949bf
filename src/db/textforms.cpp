/*
 * Turns database values into the client's plain text forms and into typed forms. Plain floating
 * point goes through printf's %.15G, with the exponent then tidied. A float first takes its
 * shortest decimal form and is then reformatted as a double, so its binary noise never shows.
 * Typed numbers keep the Number kind only when their text passes IsJsonNumber. Non-finite values
 * become strings. The ISO forms reuse FormatTime and add a trimmed fraction of a second.
 */
#include "db/textforms.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tesk {

namespace {

// "1.5E+020" style exponents of printf become "1.5E20"; "1E-05" becomes "1E-5".
std::string TidyExponent(std::string text) {
  // Example: "1.5E+020" splits into "1.5" and "+020"; the first character that is not a sign or
  // zero is the "2", so the result is "1.5E20".
  size_t e = text.find('E');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  size_t digits = exponent.find_first_not_of("+-0");
  // An exponent made only of signs and zeros, such as "+00", becomes "0".
  std::string magnitude = digits == std::string::npos ? "0" : exponent.substr(digits);
  return mantissa + "E" + (negative ? "-" : "") + magnitude;
}

// The shortest decimal form of value that reads back as the same value.
template <typename T>
std::string ShortestText(T value) {
  char buffer[64];
  // to_chars without a precision writes the shortest round-trip digits, which fit easily in 64
  // characters.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

template <typename T>
TTypedValue TypedFloatingPoint(T value) {
  // Checked before formatting because JSON has no literal for NaN or the infinities.
  if (std::isnan(value)) return TypedString("NaN");
  if (std::isinf(value)) return TypedString(value > 0 ? "Infinity" : "-Infinity");
  return {TTypedValue::TKind::Number, ShortestText(value)};
}

size_t SkipDigits(std::string_view text, size_t at) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at;
}

// ".25" for a quarter second, "" for none.
std::string Fraction(int nanosecond) {
  // Example: 250000000 prints as ".250000000", and the loop trims it to ".25". A positive value
  // always has a nonzero digit, so the trimming loop stops before the dot.
  if (nanosecond <= 0) return {};
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, ".%09d", nanosecond);
  std::string text = buffer;
  while (text.back() == '0') text.pop_back();
  return text;
}

}  // namespace

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Negative zero also compares equal here, so it prints as "0".
  if (value == 0) return "0";
  char buffer[64];
  // %G drops trailing zeros and uses an exponent below 1E-4 or from 1E15 upward, so 1e20 prints
  // "1E+20" and is tidied to "1E20".
  std::snprintf(buffer, sizeof buffer, "%.15G", value);
  return TidyExponent(buffer);
}

std::string FormatSingle(float value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  *result.ptr = '\0';
  return FormatFloat(std::strtod(buffer, nullptr));
}

std::string FormatBoolean(bool value) { return value ? "True" : "False"; }

std::string FormatDate(const TDateTimeParts& parts) {
  char buffer[64];
  // Only the last two digits of the magnitude are kept: 2024 gives 24 and -44 gives 44.
  int year = std::abs(parts.Year) % 100;
  std::snprintf(buffer, sizeof buffer, "%d-%d-%02d", parts.Day, parts.Month, year);
  return buffer;
}

std::string FormatTime(const TDateTimeParts& parts) {
  char buffer[64];
  // %02d pads but never cuts, so a 30-hour duration shows "30:00:00".
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", parts.Hour, parts.Minute, parts.Second);
  return buffer;
}

std::string FormatDuration(const TDateTimeParts& parts, bool negative) {
  std::string text = negative ? "-" : "";
  text += FormatTime(parts);
  return text;
}

std::string FormatDateTime(const TDateTimeParts& parts) {
  // Nanoseconds are ignored, so a value just after midnight prints as the date alone.
  if (parts.Hour == 0 && parts.Minute == 0 && parts.Second == 0) return FormatDate(parts);
  return FormatDate(parts) + " " + FormatTime(parts);
}

TTypedValue TypedString(std::string text) { return {TTypedValue::TKind::String, std::move(text)}; }

TTypedValue TypedBoolean(bool value) {
  return {TTypedValue::TKind::Boolean, value ? "true" : "false"};
}

TTypedValue TypedNumber(std::string text) {
  if (!IsJsonNumber(text)) return TypedString(std::move(text));
  return {TTypedValue::TKind::Number, std::move(text)};
}

TTypedValue TypedDouble(double value) { return TypedFloatingPoint(value); }

TTypedValue TypedSingle(float value) { return TypedFloatingPoint(value); }

TTypedValue TypedBinary(std::string_view bytes) { return TypedString(Base64(bytes)); }

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool IsJsonNumber(std::string_view text) {
  size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
  const size_t integer = at;
  at = SkipDigits(text, at);
  // The index is read only after a digit was found, so "" and "-" are rejected without reading
  // past the end. "01" is refused for its leading zero.
  if (at == integer || (text[integer] == '0' && at - integer > 1)) return false;
  if (at < text.size() && text[at] == '.') {
    const size_t fraction = ++at;
    at = SkipDigits(text, at);
    if (at == fraction) return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const size_t exponent = at;
    at = SkipDigits(text, at);
    if (at == exponent) return false;
  }
  return at == text.size();
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Four characters for each started group of three bytes: 5 bytes reserve 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      // Missing bytes of the last group count as zero bits.
      const uint32_t byte = k < count ? static_cast<unsigned char>(bytes[i + k]) : 0;
      group = group << 8 | byte;
    }
    for (size_t k = 0; k < 4; ++k) {
      // count bytes give count + 1 characters, and '=' fills the rest: one byte yields two
      // characters and "==".
      text += k <= count ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return text;
}

std::string IsoDate(const TDateTimeParts& parts) {
  char buffer[64];
  // -44 gives "-0044-…" and 12345 gives "+12345-…".
  const char* format = parts.Year < 0      ? "-%04d-%02d-%02d"
                       : parts.Year > 9999 ? "+%04d-%02d-%02d"
                                           : "%04d-%02d-%02d";
  std::snprintf(buffer, sizeof buffer, format, std::abs(parts.Year), parts.Month, parts.Day);
  return buffer;
}

std::string IsoTime(const TDateTimeParts& parts) {
  return FormatTime(parts) + Fraction(parts.Nanosecond);
}

std::string IsoDateTime(const TDateTimeParts& parts) {
  return IsoDate(parts) + "T" + IsoTime(parts);
}

std::string IsoDuration(const TDateTimeParts& parts, bool negative) {
  return FormatDuration(parts, negative) + Fraction(parts.Nanosecond);
}

}  // namespace tesk
