// Text forms of database values, the same for every connector.
#include "db/textforms.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace tesk {
namespace {

// FormatFloat keeps up to 15 significant digits, so 1.0/3 gives fifteen 3s and 123456789012345678
// rounds to 1.23456789012346E17. Exponents use a capital E with no plus sign. 0.0001 stays plain
// but 0.00001 becomes 1E-5.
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
  // The input value is streamed on failure so that a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.Value), c.Text) << c.Value;
}

// 1.1f is not exactly 1.1 once widened to double, yet FormatSingle prints it as "1.1" and not with
// the extra digits of the wider value.
TEST(TextForms, SinglesUseTheirShortestDigits) {
  EXPECT_EQ(FormatSingle(1.1f), "1.1");
  EXPECT_EQ(FormatSingle(3.4e38f), "3.4E38");
  EXPECT_EQ(FormatSingle(-0.5f), "-0.5");
}

// Dates are day-month-year with two-digit years and no leading zeros on day or month, though 2005
// keeps "05". Hours may pass 24, as in 838. FormatDateTime drops a time of exactly midnight but
// keeps one second past it.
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

// Unlike FormatFloat, typed numbers take the shortest round-trip digits with a lower-case signed
// exponent, so 1.0/3 gets sixteen 3s and 1e20 gives "1e+20". NaN and the infinities have no JSON
// number form, so they become String values.
TEST(TypedForms, FloatingPointIsShortestAndNonFiniteIsAString) {
  const struct {
    TTypedValue Value;
    TTypedValue::TKind Kind;
    const char* Text;
  } cases[] = {
      {TypedDouble(0.1), TTypedValue::TKind::Number, "0.1"},
      {TypedDouble(1.0 / 3), TTypedValue::TKind::Number, "0.3333333333333333"},
      {TypedDouble(1e20), TTypedValue::TKind::Number, "1e+20"},
      {TypedDouble(-2.5e-300), TTypedValue::TKind::Number, "-2.5e-300"},
      {TypedDouble(100), TTypedValue::TKind::Number, "100"},
      {TypedSingle(1.1f), TTypedValue::TKind::Number, "1.1"},
      {TypedDouble(std::nan("")), TTypedValue::TKind::String, "NaN"},
      {TypedDouble(-HUGE_VAL), TTypedValue::TKind::String, "-Infinity"},
      {TypedSingle(HUGE_VALF), TTypedValue::TKind::String, "Infinity"},
  };
  // The kind check names its case by the expected text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.Value.Kind, c.Kind) << c.Text;
    EXPECT_EQ(c.Value.Text, c.Text);
  }
}

// A JSON number keeps its exact digits, even past 64-bit or double range and with trailing zeros
// ("12.340"). Leading zeros, a bare point, a plus sign, hex, spaces or a decimal comma make the
// value a String.
TEST(TypedForms, NumbersKeepTheirDigitsWhenTheyAreJsonNumbers) {
  for (const char* number : {"0", "-7", "12.340", "9007199254740993", "18446744073709551615",
                             "-0.5", "1e5", "1.5E-3", "123456789012345678901234567890.1"}) {
    EXPECT_TRUE(IsJsonNumber(number)) << number;
    EXPECT_EQ(TypedNumber(number).Kind, TTypedValue::TKind::Number) << number;
    EXPECT_EQ(TypedNumber(number).Text, number);
  }
  for (const char* other : {"", "-", "NaN", "Infinity", "-Infinity", "01", "1.", ".5", "+1", "1e",
                            "1e+", "0x10", "1 ", " 1", "12,5"}) {
    EXPECT_FALSE(IsJsonNumber(other)) << other;
    EXPECT_EQ(TypedNumber(other).Kind, TTypedValue::TKind::String) << other;
  }
}

// One byte gets two '=' signs of padding, two bytes get one, and three bytes get none. NUL and
// high bytes are encoded as raw bytes.
TEST(TypedForms, Base64) {
  const struct {
    std::string Bytes;
    const char* Text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64(c.Bytes), c.Text) << c.Text;
  EXPECT_EQ(TypedBinary("xy").Kind, TTypedValue::TKind::String);
  EXPECT_EQ(TypedBinary("xy").Text, "eHk=");
}

// Years take at least four digits, with a minus sign for negative years and a plus sign past 9999.
// A seventh field of nanoseconds adds a fraction with its trailing zeros dropped (250000000 gives
// ".25"), and nothing is added when it is zero.
TEST(TypedForms, IsoDatesAndTimes) {
  EXPECT_EQ(IsoDate({2024, 3, 5}), "2024-03-05");
  EXPECT_EQ(IsoDate({33, 1, 2}), "0033-01-02");
  EXPECT_EQ(IsoDate({-43, 3, 15}), "-0043-03-15");
  EXPECT_EQ(IsoDate({12024, 3, 5}), "+12024-03-05");
  EXPECT_EQ(IsoTime({0, 0, 0, 13, 45, 0}), "13:45:00");
  EXPECT_EQ(IsoTime({0, 0, 0, 13, 45, 0, 250000000}), "13:45:00.25");
  EXPECT_EQ(IsoTime({0, 0, 0, 0, 0, 1, 1}), "00:00:01.000000001");
  EXPECT_EQ(IsoDateTime({2024, 3, 5, 0, 0, 0}), "2024-03-05T00:00:00");
  EXPECT_EQ(IsoDateTime({2024, 3, 5, 13, 45, 7, 123456000}), "2024-03-05T13:45:07.123456");
  EXPECT_EQ(IsoDuration({0, 0, 0, 838, 59, 59, 500000000}, true), "-838:59:59.5");
}

}  // namespace
}  // namespace tesk
