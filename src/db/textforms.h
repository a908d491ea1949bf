// The text forms in which database values reach the client, the same for
// every connector and independent of the machine's locale:
//   floating point  general format, at most 15 significant digits, "E" exponent (1.5, 100, 1E20)
//   boolean         "True" / "False"
//   date            day-month-two-digit year without leading zeros (5-3-24)
//   time            hh:mm:ss on the 24-hour clock (14:07:09)
//   date and time   the date, then " " and the time unless it is midnight
//
// And the typed forms of answers that keep the database types (see
// TTypedValue): numbers as JSON numbers, floating point in its shortest exact
// form, dates and times in ISO 8601, binary values in base64.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tesk {

// A value as an answer that keeps the types shows it. A Number's Text is a
// JSON number and a Boolean's is "true" or "false", both written as they
// are; a String's Text is the value itself, escaped and quoted when written.
struct TTypedValue {
  enum class TKind { Null, Number, Boolean, String };
  TKind Kind = TKind::Null;
  std::string Text;
};

std::string FormatFloat(double value);
// A single-precision value: its shortest decimal form decides the digits, so
// 1.1f reads 1.1 rather than 1.10000002384186.
std::string FormatSingle(float value);
std::string FormatBoolean(bool value);

// Calendar date and clock time as separate numbers; Year may be negative.
struct TDateTimeParts {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Nanosecond = 0;  // only the ISO forms show it
};

std::string FormatDate(const TDateTimeParts& parts);
// Hours get at least two digits (a duration may exceed a day).
std::string FormatTime(const TDateTimeParts& parts);
std::string FormatDateTime(const TDateTimeParts& parts);
// A signed span of time in the time form, "-" in front when negative.
std::string FormatDuration(const TDateTimeParts& parts, bool negative);

// Typed forms.
TTypedValue TypedString(std::string text);
TTypedValue TypedBoolean(bool value);
// An integer or exact decimal in the server's text, kept digit for digit; a
// text that is no JSON number ("NaN", "Infinity") stays a string.
TTypedValue TypedNumber(std::string text);
// The shortest text that reads back as the same value; NaN and the
// infinities have none in JSON and become the strings "NaN", "Infinity" and
// "-Infinity".
TTypedValue TypedDouble(double value);
TTypedValue TypedSingle(float value);
TTypedValue TypedBinary(std::string_view bytes);

// Whether text is a number in JSON's syntax.
bool IsJsonNumber(std::string_view text);
// bytes in base64 with padding (RFC 4648).
std::string Base64(std::string_view bytes);

// ISO 8601: 2024-03-05, 13:45:00 and 2024-03-05T13:45:00, the time with a
// fraction of a second when it has one (13:45:00.25). Years before 1 and
// after 9999 get a sign.
std::string IsoDate(const TDateTimeParts& parts);
std::string IsoTime(const TDateTimeParts& parts);
std::string IsoDateTime(const TDateTimeParts& parts);
// A span of time in the form of a time, "-" in front when negative; hours
// may exceed 23.
std::string IsoDuration(const TDateTimeParts& parts, bool negative);

}  // namespace tesk
