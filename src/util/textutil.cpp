#include "util/textutil.h"

#include <algorithm>

namespace tesk {

namespace {

char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

// Radix prefixes accepted after the sign.
struct TRadixPrefix {
  std::string_view Text;
  int Radix;
};
constexpr TRadixPrefix kRadixPrefixes[] = {{"$", 16}, {"0x", 16}, {"&", 8}, {"%", 2}};

// The value of digit C in any radix up to 16, or -1.
int DigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

bool EqualsNoCase(std::string_view A, std::string_view B) {
  return std::ranges::equal(A, B, [](char X, char Y) { return LowerAscii(X) == LowerAscii(Y); });
}

std::string ToLowerAscii(std::string_view Text) {
  std::string lowered(Text);
  for (char& c : lowered) c = LowerAscii(c);
  return lowered;
}

std::string ControlCharsAsBlanks(std::string_view Text) {
  std::string cleaned(Text);
  for (char& c : cleaned) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  return cleaned;
}

std::optional<int32_t> ParseInt32(std::string_view Text) {
  size_t pos = Text.find_first_not_of(" \t");
  if (pos == std::string_view::npos) return std::nullopt;
  Text.remove_prefix(pos);
  bool negative = false;
  if (Text.front() == '+' || Text.front() == '-') {
    negative = Text.front() == '-';
    Text.remove_prefix(1);
  }
  int radix = 10;
  for (const TRadixPrefix& prefix : kRadixPrefixes) {
    if (Text.starts_with(prefix.Text)) {
      radix = prefix.Radix;
      Text.remove_prefix(prefix.Text.size());
      break;
    }
  }
  if (Text.empty()) return std::nullopt;
  constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;  // the magnitude of INT32_MIN
  int64_t magnitude = 0;
  for (char c : Text) {
    int digit = DigitValue(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    magnitude = magnitude * radix + digit;
    if (magnitude > kLimit) return std::nullopt;
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace tesk
