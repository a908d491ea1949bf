// Small text helpers shared by every layer: ASCII case-insensitive
// comparison, trimming, replacing, percent escapes, and the integer syntax
// of route files and session values.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {

// Whether a and b are equal when ASCII letters are compared without case.
bool EqualsNoCase(std::string_view a, std::string_view b);

// text with ASCII letters lowered; other bytes unchanged.
std::string ToLowerAscii(std::string_view text);

// What TrimBlanks takes off unless told otherwise: blanks and tabs.
inline constexpr std::string_view kBlankAndTab = " \t";

// text without the characters of blanks around it.
std::string_view TrimBlanks(std::string_view text, std::string_view blanks = kBlankAndTab);

// text with every copy of what replaced by by, left to right; the inserted
// text is not searched again. Built in one pass, so many copies cost time in
// proportion to the result. An empty what leaves text as it is.
std::string ReplacedAll(std::string_view text, std::string_view what, std::string_view by);

// text between double quotes, as reports quote what a file says.
std::string Quoted(std::string_view text);

// words separated by ", ".
std::string JoinWords(const std::vector<std::string_view>& words);

// The byte that the escape "%XY" (two hexadecimal digits) at position at of
// text stands for; nothing when no such escape starts there.
std::optional<char> PercentEscapeAt(std::string_view text, size_t at);

// text with every ASCII control character (below 32, and 127) written as a
// blank, so that text from outside cannot break or forge log records, which
// are tab-separated lines.
std::string ControlCharsAsBlanks(std::string_view text);
// As ControlCharsAsBlanks, in place.
void ReplaceControlChars(std::string& text);

// Strict integer syntax: optional leading blanks and tabs, an optional sign,
// an optional radix prefix ("$" or "0x" hexadecimal, "&" octal, "%" binary),
// then at least one digit and nothing else. Returns nothing when text does
// not follow it or the value does not fit in a signed 32-bit integer.
std::optional<int32_t> ParseInt32(std::string_view text);

// English day and month abbreviations for dates on the wire, whatever the
// locale.
inline constexpr const char* kShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char* kShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// unixTime as "ddd, d mmm yyyy hh:mm:ss" in UTC with English names: the day
// of the month zero-padded to dayWidth digits, separator between day, month
// and year.
std::string FormatUtcDate(int64_t unixTime, char separator, size_t dayWidth);

// unixTime as an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(int64_t unixTime);

// The Unix time of an HTTP date in the form FormatHttpDate writes; nothing
// for any other text.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace tesk
