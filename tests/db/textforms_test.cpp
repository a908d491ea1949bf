// Text forms of database values, the same for every connector.
#include "db/textforms.h"

#include <string>

#include <gtest/gtest.h>

namespace tesk {
namespace {

TEST(TextForms, Floats) {
  const struct {
    double Value;
    const char* Text;
  } cases[] = {
      {1.5, "1.5"},
      {100, "100"},
      {1e20, "1E20"},
      {-2.25, "-2.25"},
      {0, "0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.333333333333333"},
      {123456789012345678.0, "1.23456789012346E17"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {1e-300, "1E-300"},
      {999999999999999.0, "999999999999999"},
      {1234567.125, "1234567.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.Value), c.Text) << c.Value;
}

TEST(TextForms, SinglesUseTheirShortestDigits) {
  EXPECT_EQ(FormatSingle(1.1f), "1.1");
  EXPECT_EQ(FormatSingle(3.4e38f), "3.4E38");
  EXPECT_EQ(FormatSingle(-0.5f), "-0.5");
}

TEST(TextForms, DatesAndTimes) {
  EXPECT_EQ(FormatDate({2024, 3, 5, 0, 0, 0}), "5-3-24");
  EXPECT_EQ(FormatDate({2005, 12, 31, 0, 0, 0}), "31-12-05");
  EXPECT_EQ(FormatTime({0, 0, 0, 14, 7, 9}), "14:07:09");
  EXPECT_EQ(FormatTime({0, 0, 0, 0, 0, 0}), "00:00:00");
  EXPECT_EQ(FormatTime({0, 0, 0, 838, 59, 59}), "838:59:59");
  EXPECT_EQ(FormatDateTime({2024, 3, 5, 14, 7, 9}), "5-3-24 14:07:09");
  EXPECT_EQ(FormatDateTime({2024, 3, 5, 0, 0, 0}), "5-3-24");
  EXPECT_EQ(FormatDateTime({2024, 3, 5, 0, 0, 1}), "5-3-24 00:00:01");
  EXPECT_EQ(FormatBoolean(true), "True");
  EXPECT_EQ(FormatBoolean(false), "False");
}

}  // namespace
}  // namespace tesk
