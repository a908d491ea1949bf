#include "db/textforms.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tesk {

namespace {

// "1.5E+020" style exponents of printf become "1.5E20"; "1E-05" becomes "1E-5".
std::string TidyExponent(std::string Text) {
  size_t e = Text.find('E');
  if (e == std::string::npos) return Text;
  std::string mantissa = Text.substr(0, e);
  std::string exponent = Text.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  size_t digits = exponent.find_first_not_of("+-0");
  std::string magnitude = digits == std::string::npos ? "0" : exponent.substr(digits);
  return mantissa + "E" + (negative ? "-" : "") + magnitude;
}

}  // namespace

std::string FormatFloat(double Value) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  if (Value == 0) return "0";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15G", Value);
  return TidyExponent(buffer);
}

std::string FormatSingle(float Value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, Value);
  *result.ptr = '\0';
  return FormatFloat(std::strtod(buffer, nullptr));
}

std::string FormatBoolean(bool Value) { return Value ? "True" : "False"; }

std::string FormatDate(const TDateTimeParts& Parts) {
  char buffer[64];
  int year = std::abs(Parts.Year) % 100;
  std::snprintf(buffer, sizeof buffer, "%d-%d-%02d", Parts.Day, Parts.Month, year);
  return buffer;
}

std::string FormatTime(const TDateTimeParts& Parts) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", Parts.Hour, Parts.Minute, Parts.Second);
  return buffer;
}

std::string FormatDuration(const TDateTimeParts& Parts, bool Negative) {
  std::string text = Negative ? "-" : "";
  text += FormatTime(Parts);
  return text;
}

std::string FormatDateTime(const TDateTimeParts& Parts) {
  if (Parts.Hour == 0 && Parts.Minute == 0 && Parts.Second == 0) return FormatDate(Parts);
  return FormatDate(Parts) + " " + FormatTime(Parts);
}

}  // namespace tesk
