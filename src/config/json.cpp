// The lenient JSON reader and the conversions of the JSON binding.
//
// Reading is a recursive descent over a lexer that produces one token at a
// time, on demand: nothing after the end of the top-level value is looked at,
// so trailing text (even invalid characters) is ignored.
//
// Positions in messages count characters, not bytes: a UTF-8 sequence counts
// as one character. Every document error message is built by FaultMessage
// from the table kFaultTexts.
#include "config/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace tesk {

namespace {

// ---------------------------------------------------------------------------
// Document error messages

enum class TFault {
  UnexpectedEof,
  UnexpectedToken,
  ExpectedColon,
  ExpectedName,
  ExpectedCommaOrBracket,
  EmptyElement,
  BadNumber,
  EmptyDocument,
  TooDeep,
  InvalidCharacter,
  StringPastLineEnd,
  TopLevelArray,
  TopLevelScalar,
};

// How a message begins: the parser prefix with line and position, the
// invalid-character form with line and position, or no location at all.
enum class TFaultForm { Parser, InvalidCharacter, Plain };

struct TFaultText {
  TFault Fault;
  TFaultForm Form;
  const char* Text;  // "%s" stands for the token, character or class name
};

constexpr std::array<TFaultText, 13> kFaultTexts = {{
    {TFault::UnexpectedEof, TFaultForm::Parser, "Unexpected EOF encountered."},
    {TFault::UnexpectedToken, TFaultForm::Parser, "Unexpected token (%s) encountered."},
    {TFault::ExpectedColon, TFaultForm::Parser, "Expected colon (:), got token \"%s\"."},
    {TFault::ExpectedName, TFaultForm::Parser, "Expected element name, got token \"%s\""},
    {TFault::ExpectedCommaOrBracket, TFaultForm::Parser, "Expected , or ], got token \"%s\"."},
    {TFault::EmptyElement, TFaultForm::Parser, "Empty element encountered."},
    {TFault::BadNumber, TFaultForm::Parser, "Number is not an integer or real number: %s"},
    {TFault::EmptyDocument, TFaultForm::Parser, "Empty document, no JSON value found."},
    {TFault::TooDeep, TFaultForm::Parser, "Arrays and objects nested too deeply."},
    {TFault::InvalidCharacter, TFaultForm::InvalidCharacter, "%s"},
    {TFault::StringPastLineEnd, TFaultForm::Plain, "string exceeds end of line"},
    {TFault::TopLevelArray, TFaultForm::Plain,
     " : JSON array cannot be streamed to object of class \"%s\""},
    {TFault::TopLevelScalar, TFaultForm::Plain,
     " : Cannot destream object from JSON data of type \"%s\""},
}};

std::string ReplacePlaceholder(std::string_view Text, const std::string& Argument) {
  std::string result(Text);
  size_t at = result.find("%s");
  if (at != std::string::npos) result.replace(at, 2, Argument);
  return result;
}

// The one place that builds a document error message. Line counts from 1,
// Pos is the 0-based character position within that line.
std::string FaultMessage(TFault Fault, int Line, int Pos, const std::string& Argument) {
  for (const TFaultText& row : kFaultTexts) {
    if (row.Fault != Fault) continue;
    std::string body = ReplacePlaceholder(row.Text, Argument);
    switch (row.Form) {
      case TFaultForm::Parser:
        return "Error at line " + std::to_string(Line) + ", Pos " + std::to_string(Pos) + ":" +
               body;
      case TFaultForm::InvalidCharacter:
        return "Invalid character at line " + std::to_string(Line) + ", pos " +
               std::to_string(Pos) + ": '" + body + "'";
      case TFaultForm::Plain:
        return body;
    }
  }
  return "Invalid JSON document.";  // unreachable: every fault has a row
}

[[noreturn]] void ThrowFault(TFault Fault, const std::string& Argument = "") {
  throw TJsonError(FaultMessage(Fault, 0, 0, Argument), Argument);
}

// ---------------------------------------------------------------------------
// Numbers

bool IsDigit(char C) { return C >= '0' && C <= '9'; }
bool IsLetter(char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); }
bool IsNameStart(char C) { return IsLetter(C) || C == '_'; }
bool IsNameChar(char C) { return IsNameStart(C) || IsDigit(C); }

size_t SkipDigits(std::string_view Text, size_t At) {
  while (At < Text.size() && IsDigit(Text[At])) ++At;
  return At;
}

// The shape of a number text: '-'? (digits ('.' digits)? | '.' digits)
// ([eE] [+-]? digits)?. Leading zeros are allowed.
struct TNumberShape {
  bool Valid = false;
  bool Integral = false;  // no fraction and no exponent
};

TNumberShape ScanNumberShape(std::string_view Text) {
  TNumberShape shape;
  size_t at = 0;
  if (at < Text.size() && Text[at] == '-') ++at;
  size_t intEnd = SkipDigits(Text, at);
  bool hasInt = intEnd > at;
  at = intEnd;
  bool hasPoint = at < Text.size() && Text[at] == '.';
  if (hasPoint) {
    size_t fracEnd = SkipDigits(Text, at + 1);
    if (fracEnd == at + 1) return shape;  // a point needs digits after it
    at = fracEnd;
  } else if (!hasInt) {
    return shape;
  }
  bool hasExponent = at < Text.size() && (Text[at] == 'e' || Text[at] == 'E');
  if (hasExponent) {
    ++at;
    if (at < Text.size() && (Text[at] == '+' || Text[at] == '-')) ++at;
    size_t expEnd = SkipDigits(Text, at);
    if (expEnd == at) return shape;
    at = expEnd;
  }
  shape.Valid = at == Text.size();
  shape.Integral = !hasPoint && !hasExponent;
  return shape;
}

// Whether a real text that std::from_chars found out of range is too large
// (true) or too small (false): the sign of its decimal magnitude decides.
bool RealTextOverflows(std::string_view Text) {
  size_t at = Text.find_first_of("eE");
  long long exponent = 0;
  if (at != std::string_view::npos) {
    std::string_view digits = Text.substr(at + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1000000LL);
    if (negative) exponent = -exponent;
  }
  std::string_view mantissa = Text.substr(0, at);
  size_t firstSignificant = mantissa.find_first_of("123456789");
  if (firstSignificant == std::string_view::npos) return false;  // zero
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  long long magnitude = firstSignificant < point
                            ? static_cast<long long>(point - firstSignificant)
                            : -static_cast<long long>(firstSignificant - point - 1);
  return magnitude + exponent > 0;
}

// Reads a real number text of a valid shape. False when it is too large for a
// double; a text too small for a double reads as zero.
bool ReadReal(std::string_view Text, double& Value) {
  std::string text(Text);
  size_t point = text.find('.');
  if (point == 0 || (point == 1 && text[0] == '-')) {
    text = text.substr(0, point) + "0" + text.substr(point);
  }
  std::errc error = std::from_chars(text.data(), text.data() + text.size(), Value).ec;
  if (error == std::errc()) return true;
  if (error != std::errc::result_out_of_range) return false;
  if (RealTextOverflows(text)) return false;
  Value = text[0] == '-' ? -0.0 : 0.0;
  return true;
}

// Reads Text as a JSON number: an integer when it has no fraction or exponent
// and fits 64 bits, otherwise a real. False when it is no number.
bool ReadNumber(std::string_view Text, TJsonValue& Value) {
  TNumberShape shape = ScanNumberShape(Text);
  if (!shape.Valid) return false;
  if (shape.Integral) {
    int64_t integer = 0;
    auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), integer);
    if (error == std::errc() && end == Text.data() + Text.size()) {
      Value.Kind = TJsonValue::TKind::Integer;
      Value.IntValue = integer;
      return true;
    }
  }
  double real = 0.0;
  if (!ReadReal(Text, real)) return false;
  Value.Kind = TJsonValue::TKind::Real;
  Value.RealValue = real;
  return true;
}

// ---------------------------------------------------------------------------
// Characters

bool IsContinuationByte(char C) { return (static_cast<unsigned char>(C) & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that starts with Lead, 1 for a malformed lead.
size_t SequenceLength(unsigned char Lead) {
  if (Lead >= 0xC2 && Lead <= 0xDF) return 2;
  if (Lead >= 0xE0 && Lead <= 0xEF) return 3;
  if (Lead >= 0xF0 && Lead <= 0xF4) return 4;
  return 1;
}

// How an invalid character is shown: printable ASCII as itself, any other
// character as U+XXXX, a byte that starts no valid UTF-8 sequence as 0xNN.
// This keeps the log free of control bytes and broken UTF-8.
std::string ShowCharacter(std::string_view Text, size_t At) {
  unsigned char lead = static_cast<unsigned char>(Text[At]);
  char buffer[16];
  if (lead >= 0x20 && lead < 0x7F) return std::string(1, static_cast<char>(lead));
  size_t length = SequenceLength(lead);
  bool wellFormed = lead >= 0x80 && length > 1 && At + length <= Text.size();
  for (size_t i = 1; wellFormed && i < length; ++i) wellFormed = IsContinuationByte(Text[At + i]);
  if (lead < 0x80 || !wellFormed) {
    std::snprintf(buffer, sizeof buffer, lead < 0x80 ? "U+%04X" : "0x%02X", lead);
    return buffer;
  }
  uint32_t code = lead & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) code = (code << 6) | (Text[At + i] & 0x3F);
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(code));
  return buffer;
}

void AppendUtf8(std::string& Out, uint32_t Code) {
  if (Code < 0x80) {
    Out += static_cast<char>(Code);
  } else if (Code < 0x800) {
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else if (Code < 0x10000) {
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Code >> 18));
    Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// The character a simple escape stands for, or 0 when Letter starts none.
char SimpleEscape(char Letter) {
  struct TEscape {
    char Letter;
    char Meaning;
  };
  static constexpr TEscape kEscapes[] = {
      {'"', '"'},  {'\'', '\''}, {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
      {'f', '\f'}, {'n', '\n'},  {'r', '\r'},  {'t', '\t'},
  };
  for (const TEscape& escape : kEscapes) {
    if (escape.Letter == Letter) return escape.Meaning;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Lexer and parser

enum class TTokenKind {
  Eof,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Comma,
  Colon,
  String,
  Number,
  Word
};

struct TToken {
  TTokenKind Kind = TTokenKind::Eof;
  std::string Text;  // as shown in messages: the decoded string, the raw number or word
  size_t Start = 0;  // byte offset of the token's first character
  size_t End = 0;    // byte offset just after the token
  TJsonValue Number;
};

// Deeper nesting is refused rather than risking the stack.
constexpr int kMaxDepth = 512;

class TJsonReader {
 public:
  explicit TJsonReader(std::string_view Text) : FText(Text) {}

  TJsonValue ReadDocument() {
    Next();
    if (FToken.Kind == TTokenKind::Eof) FailAtToken(TFault::EmptyDocument);
    return ReadValue(0);
  }

 private:
  // Position of byte offset At within the current line, in characters.
  int ColumnOf(size_t At) const {
    int column = 0;
    for (size_t i = FLineStart; i < At; ++i) column += IsContinuationByte(FText[i]) ? 0 : 1;
    return column;
  }

  [[noreturn]] void FailAt(size_t At, TFault Fault, const std::string& Argument = "") const {
    throw TJsonError(FaultMessage(Fault, FLine, ColumnOf(At), Argument), Argument);
  }

  [[noreturn]] void FailAtToken(TFault Fault) const { FailAt(FToken.End, Fault, FToken.Text); }

  // A fault found at the current token; the end of the text always reads as
  // "Unexpected EOF encountered.".
  [[noreturn]] void FailOnToken(TFault Fault) const {
    FailAtToken(FToken.Kind == TTokenKind::Eof ? TFault::UnexpectedEof : Fault);
  }

  void SkipBlanks() {
    while (FPos < FText.size()) {
      char c = FText[FPos];
      if (c == '\n') {
        ++FLine;
        FLineStart = FPos + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++FPos;
    }
  }

  void Next() {
    SkipBlanks();
    FToken = TToken();
    FToken.Start = FPos;
    if (FPos >= FText.size()) {
      FToken.End = FPos;
      return;
    }
    char c = FText[FPos];
    if (ReadPunctuation(c)) return;
    if (c == '"' || c == '\'') return ReadString(c);
    if (IsDigit(c) || c == '-' || c == '.') return ReadNumberToken();
    if (IsNameStart(c)) return ReadWord();
    FailAt(FPos, TFault::InvalidCharacter, ShowCharacter(FText, FPos));
  }

  bool ReadPunctuation(char C) {
    struct TPunctuation {
      char Char;
      TTokenKind Kind;
    };
    static constexpr TPunctuation kPunctuation[] = {
        {'{', TTokenKind::LBrace},   {'}', TTokenKind::RBrace}, {'[', TTokenKind::LBracket},
        {']', TTokenKind::RBracket}, {',', TTokenKind::Comma},  {':', TTokenKind::Colon},
    };
    for (const TPunctuation& p : kPunctuation) {
      if (p.Char != C) continue;
      FToken.Kind = p.Kind;
      FToken.Text = std::string(1, C);
      FToken.End = ++FPos;
      return true;
    }
    return false;
  }

  void ReadWord() {
    size_t start = FPos;
    while (FPos < FText.size() && IsNameChar(FText[FPos])) ++FPos;
    FToken.Kind = TTokenKind::Word;
    FToken.Text = std::string(FText.substr(start, FPos - start));
    FToken.End = FPos;
  }

  void ReadNumberToken() {
    size_t start = FPos;
    ++FPos;
    while (FPos < FText.size()) {
      char c = FText[FPos];
      if (!IsDigit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') break;
      ++FPos;
    }
    FToken.Kind = TTokenKind::Number;
    FToken.Text = std::string(FText.substr(start, FPos - start));
    FToken.End = FPos;
    if (!ReadNumber(FToken.Text, FToken.Number)) FailAtToken(TFault::BadNumber);
  }

  // The next character of a string; the end of the line or text ends reading.
  char StringChar() {
    if (FPos >= FText.size() || FText[FPos] == '\n') ThrowFault(TFault::StringPastLineEnd);
    return FText[FPos++];
  }

  void ReadString(char Quote) {
    ++FPos;
    std::string value;
    for (char c = StringChar(); c != Quote; c = StringChar()) {
      if (c == '\\') {
        ReadEscape(value);
      } else {
        value += c;
      }
    }
    FToken.Kind = TTokenKind::String;
    FToken.Text = std::move(value);
    FToken.End = FPos;
  }

  // FPos stands after the backslash.
  void ReadEscape(std::string& Value) {
    size_t letterAt = FPos;
    char letter = StringChar();
    if (letter == 'u') {
      AppendUtf8(Value, ReadUnicodeEscape());
      return;
    }
    char meaning = SimpleEscape(letter);
    if (meaning == 0) FailAt(letterAt, TFault::InvalidCharacter, ShowCharacter(FText, letterAt));
    Value += meaning;
  }

  // FPos stands after "\u". A high surrogate followed by an escaped low
  // surrogate makes one character; an unpaired surrogate becomes U+FFFD.
  uint32_t ReadUnicodeEscape() {
    uint32_t code = ReadHex4();
    if (code < 0xD800 || code > 0xDFFF) return code;
    bool pairFollows =
        code <= 0xDBFF && FPos + 1 < FText.size() && FText[FPos] == '\\' && FText[FPos + 1] == 'u';
    if (!pairFollows) return 0xFFFD;
    size_t save = FPos;
    FPos += 2;
    uint32_t low = ReadHex4();
    if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    FPos = save;  // read the second escape on its own
    return 0xFFFD;
  }

  uint32_t ReadHex4() {
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      size_t at = FPos;
      int digit = HexDigitValue(StringChar());
      if (digit < 0) FailAt(at, TFault::InvalidCharacter, ShowCharacter(FText, at));
      code = code * 16 + static_cast<uint32_t>(digit);
    }
    return code;
  }

  // Reads the value that starts with the current token and stops at its last
  // token, reading nothing after it.
  TJsonValue ReadValue(int Depth) {
    const int line = FLine;
    const int pos = ColumnOf(FToken.Start);
    TJsonValue value;
    switch (FToken.Kind) {
      case TTokenKind::LBrace:
        ReadObject(value, Depth + 1);
        break;
      case TTokenKind::LBracket:
        ReadArray(value, Depth + 1);
        break;
      case TTokenKind::String:
        value.Kind = TJsonValue::TKind::String;
        value.Text = FToken.Text;
        break;
      case TTokenKind::Number:
        value = FToken.Number;
        break;
      case TTokenKind::Word:
        ReadWordValue(value);
        break;
      default:
        FailOnToken(TFault::UnexpectedToken);
    }
    value.Line = line;
    value.Pos = pos;
    return value;
  }

  void ReadWordValue(TJsonValue& Value) {
    std::string lower;
    for (char c : FToken.Text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "null") return;
    if (lower != "true" && lower != "false") FailAtToken(TFault::UnexpectedToken);
    Value.Kind = TJsonValue::TKind::Boolean;
    Value.BoolValue = lower == "true";
  }

  void ReadObject(TJsonValue& Value, int Depth) {
    if (Depth > kMaxDepth) FailAtToken(TFault::TooDeep);
    Value.Kind = TJsonValue::TKind::Object;
    Next();
    if (FToken.Kind == TTokenKind::RBrace) return;
    for (;;) {
      if (FToken.Kind != TTokenKind::String && FToken.Kind != TTokenKind::Word) {
        FailOnToken(TFault::ExpectedName);
      }
      std::string name = FToken.Text;
      Next();
      if (FToken.Kind != TTokenKind::Colon) FailOnToken(TFault::ExpectedColon);
      Next();
      Value.Members.push_back({std::move(name), ReadValue(Depth)});
      Next();
      if (FToken.Kind == TTokenKind::RBrace) return;
      if (FToken.Kind != TTokenKind::Comma) FailOnToken(TFault::UnexpectedToken);
      Next();
      if (FToken.Kind == TTokenKind::RBrace) return;  // one trailing comma
    }
  }

  void ReadArray(TJsonValue& Value, int Depth) {
    if (Depth > kMaxDepth) FailAtToken(TFault::TooDeep);
    Value.Kind = TJsonValue::TKind::Array;
    Next();
    if (FToken.Kind == TTokenKind::RBracket) return;
    for (;;) {
      if (FToken.Kind == TTokenKind::Comma || FToken.Kind == TTokenKind::RBracket) {
        FailAtToken(TFault::EmptyElement);
      }
      Value.Items.push_back(ReadValue(Depth));
      Next();
      if (FToken.Kind == TTokenKind::RBracket) return;
      if (FToken.Kind != TTokenKind::Comma) FailOnToken(TFault::ExpectedCommaOrBracket);
      Next();
    }
  }

  std::string_view FText;
  size_t FPos = 0;
  int FLine = 1;
  size_t FLineStart = 0;  // byte offset of the first character of line FLine
  TToken FToken;
};

// ---------------------------------------------------------------------------
// Conversions of the binding

// A real number in exponent form with 15 significant digits and a signed
// exponent of at least three digits: 8080.5 gives "8.08050000000000E+003".
std::string RealText(double Value) {
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, Value, std::chars_format::scientific, 14);
  if (error != std::errc()) return std::string();
  std::string text(buffer, end);
  size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string digits = text.substr(e + 2);
  if (digits.size() < 3) digits = std::string(3 - digits.size(), '0') + digits;
  return text.substr(0, e) + "E" + text[e + 1] + digits;
}

// Reads the whole of Text as a decimal integer with an optional sign.
template <typename TInt>
bool ReadIntegerText(const std::string& Text, TInt& Value) {
  const char* begin = Text.data();
  const char* end = begin + Text.size();
  if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
  auto [stop, error] = std::from_chars(begin, end, Value);
  return error == std::errc() && stop == end && begin != end;
}

// Rounds to the nearest integer, halves to the even neighbour.
double RoundHalfEven(double Value) {
  double floor = std::floor(Value);
  double fraction = Value - floor;
  if (fraction > 0.5) return floor + 1;
  if (fraction < 0.5) return floor;
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

// The low 16 bits of a whole real number of any size.
uint16_t RealLow16Bits(double Whole) {
  double remainder = std::fmod(Whole, 65536.0);
  if (remainder < 0) remainder += 65536.0;
  return static_cast<uint16_t>(remainder);
}

bool RealToInt64(double Value, int64_t& Out) {
  double whole = RoundHalfEven(Value);
  // 2^63 is exact as a double; the range is [-2^63, 2^63).
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return false;
  Out = static_cast<int64_t>(whole);
  return true;
}

bool EqualsIgnoringCase(const std::string& Text, const char* Word) {
  size_t i = 0;
  for (; i < Text.size() && Word[i] != 0; ++i) {
    char c = Text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != Word[i]) return false;
  }
  return i == Text.size() && Word[i] == 0;
}

const char* KindName(TJsonValue::TKind Kind) {
  switch (Kind) {
    case TJsonValue::TKind::Null:
      return "null";
    case TJsonValue::TKind::Boolean:
      return "boolean";
    case TJsonValue::TKind::Integer:
      return "integer";
    case TJsonValue::TKind::Real:
      return "real";
    case TJsonValue::TKind::String:
      return "string";
    case TJsonValue::TKind::Array:
      return "array";
    case TJsonValue::TKind::Object:
      return "object";
  }
  return "unknown";
}

}  // namespace

// ---------------------------------------------------------------------------
// Public interface

std::string TJsonError::MessageHidingToken() const {
  std::string message = what();
  if (token_.size() <= 1 || !message.starts_with("Error at line ")) return message;
  for (size_t at = message.find(token_, message.find(':')); at != std::string::npos;
       at = message.find(token_, at + 3)) {
    message.replace(at, token_.size(), "***");
  }
  return message;
}

const TJsonValue* TJsonValue::Member(const std::string& Name) const {
  for (auto it = Members.rbegin(); it != Members.rend(); ++it) {
    if (it->Name == Name) return &it->Value;
  }
  return nullptr;
}

TJsonValue ParseJson(const std::string& Text) { return TJsonReader(Text).ReadDocument(); }

void TJsonBinder::Text(const char* Name, std::string& Field) {
  const TJsonValue* value = FObject.Member(Name);
  if (!value) return;
  switch (value->Kind) {
    case TJsonValue::TKind::String:
      Field = value->Text;
      break;
    case TJsonValue::TKind::Integer:
      Field = std::to_string(value->IntValue);
      break;
    case TJsonValue::TKind::Real:
      Field = RealText(value->RealValue);
      break;
    case TJsonValue::TKind::Boolean:
      Field = value->BoolValue ? "True" : "False";
      break;
    default:
      break;
  }
}

void TJsonBinder::UInt16(const char* Name, uint16_t& Field) {
  const TJsonValue* value = FObject.Member(Name);
  if (!value) return;
  int32_t fromText = 0;
  switch (value->Kind) {
    case TJsonValue::TKind::String:
      if (ReadIntegerText(value->Text, fromText)) Field = static_cast<uint16_t>(fromText);
      break;
    case TJsonValue::TKind::Integer:
      Field = static_cast<uint16_t>(value->IntValue);
      break;
    case TJsonValue::TKind::Real:
      Field = RealLow16Bits(RoundHalfEven(value->RealValue));
      break;
    case TJsonValue::TKind::Boolean:
      Field = value->BoolValue ? 1 : 0;
      break;
    default:
      break;
  }
}

void TJsonBinder::Int64(const char* Name, int64_t& Field) {
  const TJsonValue* value = FObject.Member(Name);
  if (!value) return;
  int64_t result = 0;
  switch (value->Kind) {
    case TJsonValue::TKind::String:
      if (ReadIntegerText(value->Text, result)) Field = result;
      break;
    case TJsonValue::TKind::Integer:
      Field = value->IntValue;
      break;
    case TJsonValue::TKind::Real:
      if (RealToInt64(value->RealValue, result)) Field = result;
      break;
    case TJsonValue::TKind::Boolean:
      Field = value->BoolValue ? 1 : 0;
      break;
    default:
      break;
  }
}

void TJsonBinder::Boolean(const char* Name, bool& Field) {
  const TJsonValue* value = FObject.Member(Name);
  if (!value) return;
  TJsonValue number;
  switch (value->Kind) {
    case TJsonValue::TKind::String:
      if (ReadNumber(value->Text, number)) {
        Field = number.Kind == TJsonValue::TKind::Integer ? number.IntValue != 0
                                                          : number.RealValue != 0.0;
      } else if (EqualsIgnoringCase(value->Text, "true")) {
        Field = true;
      } else if (EqualsIgnoringCase(value->Text, "false")) {
        Field = false;
      }
      break;
    case TJsonValue::TKind::Integer:
      Field = value->IntValue != 0;
      break;
    case TJsonValue::TKind::Real:
      Field = value->RealValue != 0.0;
      break;
    case TJsonValue::TKind::Boolean:
      Field = value->BoolValue;
      break;
    default:
      break;
  }
}

const TJsonValue* CollectionArrayOf(const TJsonValue& Object, const char* Name) {
  const TJsonValue* value = Object.Member(Name);
  if (value && value->Kind == TJsonValue::TKind::Object) value = value->Member("Items");
  if (value && value->Kind == TJsonValue::TKind::Array) return value;
  return nullptr;
}

void BindJsonDocument(const TJsonValue& Document, const char* ClassName,
                      const std::function<void(TJsonBinder&)>& Bind) {
  if (Document.Kind == TJsonValue::TKind::Array) ThrowFault(TFault::TopLevelArray, ClassName);
  if (Document.Kind != TJsonValue::TKind::Object) {
    ThrowFault(TFault::TopLevelScalar, KindName(Document.Kind));
  }
  TJsonBinder binder(Document);
  Bind(binder);
}

}  // namespace tesk
