#include "db/textforms.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tesk {

namespace {

// "1.5E+020" style exponents of printf become "1.5E20"; "1E-05" becomes "1E-5".
std::string TidyExponent(std::string text) {
  size_t e = text.find('E');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  size_t digits = exponent.find_first_not_of("+-0");
  std::string magnitude = digits == std::string::npos ? "0" : exponent.substr(digits);
  return mantissa + "E" + (negative ? "-" : "") + magnitude;
}

}  // namespace

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  char buffer[64];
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
  int year = std::abs(parts.Year) % 100;
  std::snprintf(buffer, sizeof buffer, "%d-%d-%02d", parts.Day, parts.Month, year);
  return buffer;
}

std::string FormatTime(const TDateTimeParts& parts) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", parts.Hour, parts.Minute, parts.Second);
  return buffer;
}

std::string FormatDuration(const TDateTimeParts& parts, bool negative) {
  std::string text = negative ? "-" : "";
  text += FormatTime(parts);
  return text;
}

std::string FormatDateTime(const TDateTimeParts& parts) {
  if (parts.Hour == 0 && parts.Minute == 0 && parts.Second == 0) return FormatDate(parts);
  return FormatDate(parts) + " " + FormatTime(parts);
}

}  // namespace tesk
