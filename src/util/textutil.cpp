/*
 * Implements the ASCII text helpers declared in textutil.h: case folding through one shared
 * LowerAscii, control-character blanking, the strict integer parser, trimming and replacing,
 * percent-escape decoding, and formatting and parsing of HTTP dates. ParseInt32 and
 * PercentEscapeAt share DigitValue, which reads hexadecimal digits of either case, so each caller
 * checks the digit against its own radix. FormatUtcDate builds dates from std::chrono calendar
 * types and AppendZeroPadded, and ParseHttpDate reads that form back with sscanf and timegm. Both
 * use the English name tables from the header. No function keeps state between calls.
 */
#include "util/textutil.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tesk {

namespace {

// Only 'A' to 'Z' change, so bytes 128 and above, such as UTF-8 sequences, pass through, and the
// result never depends on the locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Radix prefixes accepted after the sign.
struct TRadixPrefix {
  std::string_view Text;
  int Radix;
};
// The prefixes are tried in this order after the sign, and the first match wins. "0x" needs a
// lowercase x, so "0X10" has no prefix and fails at the digit 'X'.
constexpr TRadixPrefix kRadixPrefixes[] = {{"$", 16}, {"0x", 16}, {"&", 8}, {"%", 2}};

// The value of digit c in any radix up to 16, or -1.
int DigitValue(char c) {
  // Returns up to 15 whatever the radix, so callers must reject values not below their radix; for
  // example, '8' gives 8, which an octal number refuses.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends value in decimal, with leading zeros up to width digits.
void AppendZeroPadded(std::string& text, unsigned value, size_t width) {
  // The width pads but never truncates: 7 with width 2 gives "07", and 2024 with width 2 stays
  // "2024".
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const size_t length = static_cast<size_t>(end - digits);
  if (length < width) text.append(width - length, '0');
  text.append(digits, length);
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Texts of different lengths are never equal, even when one is a prefix of the other.
  return std::ranges::equal(a, b, [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string ToLowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = LowerAscii(c);
  return lowered;
}

void ReplaceControlChars(std::string& text) {
  for (char& c : text) {
    // The unsigned cast makes bytes 128 and above, which are negative when char is signed, count
    // as printable, so UTF-8 text is kept while tab, CR and LF become blanks.
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
}

std::string ControlCharsAsBlanks(std::string_view text) {
  std::string cleaned(text);
  ReplaceControlChars(cleaned);
  return cleaned;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  // Only leading blanks and tabs are skipped; trailing ones reach the digit loop and fail it, so "
  // 80" parses but "80 " does not.
  size_t pos = text.find_first_not_of(" \t");
  if (pos == std::string_view::npos) return std::nullopt;
  text.remove_prefix(pos);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int radix = 10;
  for (const TRadixPrefix& prefix : kRadixPrefixes) {
    if (text.starts_with(prefix.Text)) {
      radix = prefix.Radix;
      text.remove_prefix(prefix.Text.size());
      break;
    }
  }
  // A sign or prefix with no digits after it, such as "-" or "$", is rejected here.
  if (text.empty()) return std::nullopt;
  // The magnitude may reach 2^31 only for a negative number, because -2147483648 has no positive
  // counterpart in 32 bits.
  constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;  // the magnitude of INT32_MIN
  int64_t magnitude = 0;
  for (char c : text) {
    int digit = DigitValue(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    magnitude = magnitude * radix + digit;
    // Checking after each digit keeps the value below 2^31 * 16 + 16, so the 64-bit accumulator
    // cannot overflow, however long the text is.
    if (magnitude > kLimit) return std::nullopt;
  }
  // For example, "2147483648" reaches kLimit and fails here, "-2147483648" passes and gives
  // INT32_MIN, and "-0" gives 0.
  if (!negative && magnitude == kLimit) return std::nullopt;
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

std::string_view TrimBlanks(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  // The result is a view into text, valid only while text's storage lives; a text made only of
  // blanks gives the empty view.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string ReplacedAll(std::string_view text, std::string_view what, std::string_view by) {
  // Needed because an empty pattern is found at every position, so the loop would never advance.
  if (what.empty()) return std::string(text);
  std::string result;
  size_t from = 0;
  // Each search starts after the copy just replaced, so copies never overlap: replacing "aa" in
  // "aaa" makes one replacement and keeps the last "a".
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
    result.append(text.substr(from, at - from)).append(by);
    from = at + what.size();
  }
  return result.append(text.substr(from));
}

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  return quoted.append(1, '"').append(text).append(1, '"');
}

std::string JoinWords(const std::vector<std::string_view>& words) {
  std::string text;
  // The separator depends on whether text is still empty, not on the word's index, so leading
  // empty words vanish: {"", "a", ""} gives "a, ".
  for (std::string_view word : words) text += (text.empty() ? "" : ", ") + std::string(word);
  return text;
}

std::optional<char> PercentEscapeAt(std::string_view text, size_t at) {
  // The size test comes first so that text.size() - 3 cannot wrap for a short text; at must leave
  // room for two digits, so "%4" gives nothing.
  if (text.size() < 3 || at > text.size() - 3 || text[at] != '%') return std::nullopt;
  const int high = DigitValue(text[at + 1]);
  const int low = DigitValue(text[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  // Digits of either case are accepted: "%2f" and "%2F" both give '/'.
  return static_cast<char>(high * 16 + low);
}

std::string FormatUtcDate(int64_t unixTime, char separator, size_t dayWidth) {
  // Calendar arithmetic, not gmtime_r and printf: those take a lock, read
  // the time zone and parse a format, and dates go out on many answers.
  using namespace std::chrono;
  // For 784111777, floor gives day 9075 since 1970, which is 6 Nov 1994, and 31777 seconds remain,
  // which is 08:49:37. Flooring rather than truncating keeps times before 1970 on the right day,
  // with a non-negative clock part.
  const sys_seconds time{seconds{unixTime}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  // c_encoding numbers Sunday as 0, which matches the order of kShortDayNames.
  std::string text = kShortDayNames[weekday{day}.c_encoding()];
  text += ", ";
  AppendZeroPadded(text, static_cast<unsigned>(date.day()), dayWidth);
  text += separator;
  // Months count from 1, and the table from 0.
  text += kShortMonthNames[static_cast<unsigned>(date.month()) - 1];
  text += separator;
  AppendZeroPadded(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  text += ' ';
  AppendZeroPadded(text, static_cast<unsigned>(clock.hours().count()), 2);
  text += ':';
  AppendZeroPadded(text, static_cast<unsigned>(clock.minutes().count()), 2);
  text += ':';
  AppendZeroPadded(text, static_cast<unsigned>(clock.seconds().count()), 2);
  return text;
}

// A blank separator and a day width of 2 give the fixed-width form that ParseHttpDate reads back.
std::string FormatHttpDate(int64_t unixTime) { return FormatUtcDate(unixTime, ' ', 2) + " GMT"; }

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  char day[4] = {};
  char month[4] = {};
  std::tm utc{};
  int used = 0;
  // The copy exists because sscanf needs a terminated string, and a string_view need not be one.
  const std::string copy(text);
  // %n is not counted in the return value and is stored only when " GMT" also matched; since used
  // starts at 0, a text with trailing characters or without " GMT" fails the length test. The day
  // name is read but never looked up.
  if (std::sscanf(copy.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", day, &utc.tm_mday, month,
                  &utc.tm_year, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &used) != 7 ||
      static_cast<size_t>(used) != copy.size()) {
    return std::nullopt;
  }
  const auto monthName =
      std::find_if(std::begin(kShortMonthNames), std::end(kShortMonthNames),
                   [&](const char* name) { return std::strcmp(name, month) == 0; });
  if (monthName == std::end(kShortMonthNames)) return std::nullopt;
  utc.tm_mon = static_cast<int>(monthName - std::begin(kShortMonthNames));
  // timegm takes years since 1900 and months from 0, and it ignores tm_wday, so only the date and
  // time decide the result.
  utc.tm_year -= 1900;
  return static_cast<int64_t>(timegm(&utc));
}

}  // namespace tesk
