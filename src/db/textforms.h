// The text forms in which database values reach the client, the same for
// every connector and independent of the machine's locale:
//   floating point  general format, at most 15 significant digits, "E" exponent (1.5, 100, 1E20)
//   boolean         "True" / "False"
//   date            day-month-two-digit year without leading zeros (5-3-24)
//   time            hh:mm:ss on the 24-hour clock (14:07:09)
//   date and time   the date, then " " and the time unless it is midnight
//
// Thread safety: pure functions.
#pragma once

#include <string>

namespace tesk {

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
};

std::string FormatDate(const TDateTimeParts& parts);
// Hours get at least two digits (a duration may exceed a day).
std::string FormatTime(const TDateTimeParts& parts);
std::string FormatDateTime(const TDateTimeParts& parts);
// A signed span of time in the time form, "-" in front when negative.
std::string FormatDuration(const TDateTimeParts& parts, bool negative);

}  // namespace tesk
