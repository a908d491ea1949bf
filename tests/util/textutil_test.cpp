// The shared text helpers whose edges callers rely on.
#include "util/textutil.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tesk {
namespace {

TEST(ReplacedAll, EdgeCases) {
  struct TCase {
    std::string_view Text, What, By, Expected;
  };
  const TCase cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"[x][x]", "[x]", "[x][x]", "[x][x][x][x]"},  // the inserted text is not searched again
      {"aaa", "aa", "b", "ba"},                     // left to right, no overlaps
      {"secret and secret", "secret", "***", "*** and ***"},
      {"nothing here", "zz", "y", "nothing here"},
      {"abc", "", "x", "abc"},  // an empty pattern changes nothing
      {"", "a", "b", ""},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ReplacedAll(c.Text, c.What, c.By), c.Expected) << c.Text << " / " << c.What;
  }
}

TEST(TrimBlanks, TakesOffOnlyTheGivenCharacters) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  struct TCase {
    std::string_view Text, Blanks, Expected;
  };
  const TCase cases[] = {
      {" \ta b\t ", kBlankAndTab, "a b"},
      {"\va\f", kBlankAndTab, "\va\f"},  // by default only blanks and tabs
      {"\v a\r\n", kWhiteSpace, "a"},
      {" \t ", kBlankAndTab, ""},
      {"", kWhiteSpace, ""},
      {"xax", "x", "a"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(TrimBlanks(c.Text, c.Blanks), c.Expected) << "[" << c.Text << "]";
  }
  EXPECT_EQ(TrimBlanks(" a\t"), "a");
}

TEST(PercentEscapeAt, TwoHexDigitsOnlyAndNeverPastTheEnd) {
  struct TCase {
    std::string_view Text;
    size_t At;
    std::optional<char> Expected;
  };
  const TCase cases[] = {
      {"%41", 0, 'A'}, {"x%2fy", 1, '/'}, {"%2F", 0, '/'}, {"%00", 0, '\0'}, {"%4", 0, {}},
      {"%", 0, {}},    {"%4g", 0, {}},    {"%+1", 0, {}},  {"a%41", 0, {}},  {"%41", 1, {}},
      {"ab%4", 2, {}}, {"", 0, {}},       {"%41", 3, {}},  {"%41", 7, {}},   {"%ff", 0, '\xff'},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(PercentEscapeAt(c.Text, c.At), c.Expected) << c.Text << " at " << c.At;
  }
}

// HTTP dates: day names, leap days, the last second of a year and times
// before 1970; each reads back as the time it was made from.
TEST(FormatHttpDate, CalendarEdges) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"}, {1481024461, "Tue, 06 Dec 2016 11:41:01 GMT"},
      {-86400, "Wed, 31 Dec 1969 00:00:00 GMT"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(FormatHttpDate(time), text);
    EXPECT_EQ(ParseHttpDate(text), time) << text;
  }
}

}  // namespace
}  // namespace tesk
