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

std::string ReplacePlaceholder(std::string_view text, const std::string& argument) {
  std::string result(text);
  size_t at = result.find("%s");
  if (at != std::string::npos) result.replace(at, 2, argument);
  return result;
}

// The one place that builds a document error message. line counts from 1,
// pos is the 0-based character position within that line.
std::string FaultMessage(TFault fault, int line, int pos, const std::string& argument) {
  for (const TFaultText& row : kFaultTexts) {
    if (row.Fault != fault) continue;
    std::string body = ReplacePlaceholder(row.Text, argument);
    switch (row.Form) {
      case TFaultForm::Parser:
        return "Error at line " + std::to_string(line) + ", Pos " + std::to_string(pos) + ":" +
               body;
      case TFaultForm::InvalidCharacter:
        return "Invalid character at line " + std::to_string(line) + ", pos " +
               std::to_string(pos) + ": '" + body + "'";
      case TFaultForm::Plain:
        return body;
    }
  }
  return "Invalid JSON document.";  // unreachable: every fault has a row
}

[[noreturn]] void ThrowFault(TFault fault, const std::string& argument = "") {
  throw TJsonError(FaultMessage(fault, 0, 0, argument), argument);
}

// ---------------------------------------------------------------------------
// Numbers

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameStart(char c) { return IsLetter(c) || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

size_t SkipDigits(std::string_view text, size_t at) {
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at;
}

// The shape of a number text: '-'? (digits ('.' digits)? | '.' digits)
// ([eE] [+-]? digits)?. Leading zeros are allowed.
struct TNumberShape {
  bool Valid = false;
  bool Integral = false;  // no fraction and no exponent
};

TNumberShape ScanNumberShape(std::string_view text) {
  TNumberShape shape;
  size_t at = 0;
  if (at < text.size() && text[at] == '-') ++at;
  size_t intEnd = SkipDigits(text, at);
  bool hasInt = intEnd > at;
  at = intEnd;
  bool hasPoint = at < text.size() && text[at] == '.';
  if (hasPoint) {
    size_t fracEnd = SkipDigits(text, at + 1);
    if (fracEnd == at + 1) return shape;  // a point needs digits after it
    at = fracEnd;
  } else if (!hasInt) {
    return shape;
  }
  bool hasExponent = at < text.size() && (text[at] == 'e' || text[at] == 'E');
  if (hasExponent) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    size_t expEnd = SkipDigits(text, at);
    if (expEnd == at) return shape;
    at = expEnd;
  }
  shape.Valid = at == text.size();
  shape.Integral = !hasPoint && !hasExponent;
  return shape;
}

// Whether a real text that std::from_chars found out of range is too large
// (true) or too small (false): the sign of its decimal magnitude decides.
bool RealTextOverflows(std::string_view text) {
  size_t at = text.find_first_of("eE");
  long long exponent = 0;
  if (at != std::string_view::npos) {
    std::string_view digits = text.substr(at + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1000000LL);
    if (negative) exponent = -exponent;
  }
  std::string_view mantissa = text.substr(0, at);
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
bool ReadReal(std::string_view shape, double& value) {
  std::string text(shape);
  size_t point = text.find('.');
  if (point == 0 || (point == 1 && text[0] == '-')) {
    text = text.substr(0, point) + "0" + text.substr(point);
  }
  std::errc error = std::from_chars(text.data(), text.data() + text.size(), value).ec;
  if (error == std::errc()) return true;
  if (error != std::errc::result_out_of_range) return false;
  if (RealTextOverflows(text)) return false;
  value = text[0] == '-' ? -0.0 : 0.0;
  return true;
}

// Reads text as a JSON number: an integer when it has no fraction or exponent
// and fits 64 bits, otherwise a real. False when it is no number.
bool ReadNumber(std::string_view text, TJsonValue& value) {
  TNumberShape shape = ScanNumberShape(text);
  if (!shape.Valid) return false;
  if (shape.Integral) {
    int64_t integer = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), integer);
    if (error == std::errc() && end == text.data() + text.size()) {
      value.Kind = TJsonValue::TKind::Integer;
      value.IntValue = integer;
      return true;
    }
  }
  double real = 0.0;
  if (!ReadReal(text, real)) return false;
  value.Kind = TJsonValue::TKind::Real;
  value.RealValue = real;
  return true;
}

// ---------------------------------------------------------------------------
// Characters

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that starts with lead, 1 for a malformed lead.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// How an invalid character is shown: printable ASCII as itself, any other
// character as U+XXXX, a byte that starts no valid UTF-8 sequence as 0xNN.
// This keeps the log free of control bytes and broken UTF-8.
std::string ShowCharacter(std::string_view text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  char buffer[16];
  if (lead >= 0x20 && lead < 0x7F) return std::string(1, static_cast<char>(lead));
  size_t length = SequenceLength(lead);
  bool wellFormed = lead >= 0x80 && length > 1 && at + length <= text.size();
  for (size_t i = 1; wellFormed && i < length; ++i) wellFormed = IsContinuationByte(text[at + i]);
  if (lead < 0x80 || !wellFormed) {
    std::snprintf(buffer, sizeof buffer, lead < 0x80 ? "U+%04X" : "0x%02X", lead);
    return buffer;
  }
  uint32_t code = lead & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) code = (code << 6) | (text[at + i] & 0x3F);
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(code));
  return buffer;
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character a simple escape stands for, or 0 when letter starts none.
char SimpleEscape(char letter) {
  struct TEscape {
    char Letter;
    char Meaning;
  };
  static constexpr TEscape kEscapes[] = {
      {'"', '"'},  {'\'', '\''}, {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
      {'f', '\f'}, {'n', '\n'},  {'r', '\r'},  {'t', '\t'},
  };
  for (const TEscape& escape : kEscapes) {
    if (escape.Letter == letter) return escape.Meaning;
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
  explicit TJsonReader(std::string_view text) : text_(text) {}

  TJsonValue ReadDocument() {
    Next();
    if (token_.Kind == TTokenKind::Eof) FailAtToken(TFault::EmptyDocument);
    return ReadValue(0);
  }

 private:
  // Position of byte offset at within the current line, in characters.
  int ColumnOf(size_t at) const {
    int column = 0;
    for (size_t i = lineStart_; i < at; ++i) column += IsContinuationByte(text_[i]) ? 0 : 1;
    return column;
  }

  [[noreturn]] void FailAt(size_t at, TFault fault, const std::string& argument = "") const {
    throw TJsonError(FaultMessage(fault, line_, ColumnOf(at), argument), argument);
  }

  [[noreturn]] void FailAtToken(TFault fault) const { FailAt(token_.End, fault, token_.Text); }

  // A fault found at the current token; the end of the text always reads as
  // "Unexpected EOF encountered.".
  [[noreturn]] void FailOnToken(TFault fault) const {
    FailAtToken(token_.Kind == TTokenKind::Eof ? TFault::UnexpectedEof : fault);
  }

  void SkipBlanks() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        lineStart_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  void Next() {
    SkipBlanks();
    token_ = TToken();
    token_.Start = pos_;
    if (pos_ >= text_.size()) {
      token_.End = pos_;
      return;
    }
    char c = text_[pos_];
    if (ReadPunctuation(c)) return;
    if (c == '"' || c == '\'') return ReadString(c);
    if (IsDigit(c) || c == '-' || c == '.') return ReadNumberToken();
    if (IsNameStart(c)) return ReadWord();
    FailAt(pos_, TFault::InvalidCharacter, ShowCharacter(text_, pos_));
  }

  bool ReadPunctuation(char c) {
    struct TPunctuation {
      char Char;
      TTokenKind Kind;
    };
    static constexpr TPunctuation kPunctuation[] = {
        {'{', TTokenKind::LBrace},   {'}', TTokenKind::RBrace}, {'[', TTokenKind::LBracket},
        {']', TTokenKind::RBracket}, {',', TTokenKind::Comma},  {':', TTokenKind::Colon},
    };
    for (const TPunctuation& p : kPunctuation) {
      if (p.Char != c) continue;
      token_.Kind = p.Kind;
      token_.Text = std::string(1, c);
      token_.End = ++pos_;
      return true;
    }
    return false;
  }

  void ReadWord() {
    size_t start = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    token_.Kind = TTokenKind::Word;
    token_.Text = std::string(text_.substr(start, pos_ - start));
    token_.End = pos_;
  }

  void ReadNumberToken() {
    size_t start = pos_;
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (!IsDigit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') break;
      ++pos_;
    }
    token_.Kind = TTokenKind::Number;
    token_.Text = std::string(text_.substr(start, pos_ - start));
    token_.End = pos_;
    if (!ReadNumber(token_.Text, token_.Number)) FailAtToken(TFault::BadNumber);
  }

  // The next character of a string; the end of the line or text ends reading.
  char StringChar() {
    if (pos_ >= text_.size() || text_[pos_] == '\n') ThrowFault(TFault::StringPastLineEnd);
    return text_[pos_++];
  }

  void ReadString(char quote) {
    ++pos_;
    std::string value;
    for (char c = StringChar(); c != quote; c = StringChar()) {
      if (c == '\\') {
        ReadEscape(value);
      } else {
        value += c;
      }
    }
    token_.Kind = TTokenKind::String;
    token_.Text = std::move(value);
    token_.End = pos_;
  }

  // pos_ stands after the backslash.
  void ReadEscape(std::string& value) {
    size_t letterAt = pos_;
    char letter = StringChar();
    if (letter == 'u') {
      AppendUtf8(value, ReadUnicodeEscape());
      return;
    }
    char meaning = SimpleEscape(letter);
    if (meaning == 0) FailAt(letterAt, TFault::InvalidCharacter, ShowCharacter(text_, letterAt));
    value += meaning;
  }

  // pos_ stands after "\u". A high surrogate followed by an escaped low
  // surrogate makes one character; an unpaired surrogate becomes U+FFFD.
  uint32_t ReadUnicodeEscape() {
    uint32_t code = ReadHex4();
    if (code < 0xD800 || code > 0xDFFF) return code;
    bool pairFollows =
        code <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u';
    if (!pairFollows) return 0xFFFD;
    size_t save = pos_;
    pos_ += 2;
    uint32_t low = ReadHex4();
    if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    pos_ = save;  // read the second escape on its own
    return 0xFFFD;
  }

  uint32_t ReadHex4() {
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      size_t at = pos_;
      int digit = HexDigitValue(StringChar());
      if (digit < 0) FailAt(at, TFault::InvalidCharacter, ShowCharacter(text_, at));
      code = code * 16 + static_cast<uint32_t>(digit);
    }
    return code;
  }

  // Reads the value that starts with the current token and stops at its last
  // token, reading nothing after it.
  TJsonValue ReadValue(int depth) {
    const int line = line_;
    const int pos = ColumnOf(token_.Start);
    TJsonValue value;
    switch (token_.Kind) {
      case TTokenKind::LBrace:
        ReadObject(value, depth + 1);
        break;
      case TTokenKind::LBracket:
        ReadArray(value, depth + 1);
        break;
      case TTokenKind::String:
        value.Kind = TJsonValue::TKind::String;
        value.Text = token_.Text;
        break;
      case TTokenKind::Number:
        value = token_.Number;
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

  void ReadWordValue(TJsonValue& value) {
    std::string lower;
    for (char c : token_.Text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "null") return;
    if (lower != "true" && lower != "false") FailAtToken(TFault::UnexpectedToken);
    value.Kind = TJsonValue::TKind::Boolean;
    value.BoolValue = lower == "true";
  }

  void ReadObject(TJsonValue& value, int depth) {
    if (depth > kMaxDepth) FailAtToken(TFault::TooDeep);
    value.Kind = TJsonValue::TKind::Object;
    Next();
    if (token_.Kind == TTokenKind::RBrace) return;
    for (;;) {
      if (token_.Kind != TTokenKind::String && token_.Kind != TTokenKind::Word) {
        FailOnToken(TFault::ExpectedName);
      }
      std::string name = token_.Text;
      Next();
      if (token_.Kind != TTokenKind::Colon) FailOnToken(TFault::ExpectedColon);
      Next();
      value.Members.push_back({std::move(name), ReadValue(depth)});
      Next();
      if (token_.Kind == TTokenKind::RBrace) return;
      if (token_.Kind != TTokenKind::Comma) FailOnToken(TFault::UnexpectedToken);
      Next();
      if (token_.Kind == TTokenKind::RBrace) return;  // one trailing comma
    }
  }

  void ReadArray(TJsonValue& value, int depth) {
    if (depth > kMaxDepth) FailAtToken(TFault::TooDeep);
    value.Kind = TJsonValue::TKind::Array;
    Next();
    if (token_.Kind == TTokenKind::RBracket) return;
    for (;;) {
      if (token_.Kind == TTokenKind::Comma || token_.Kind == TTokenKind::RBracket) {
        FailAtToken(TFault::EmptyElement);
      }
      value.Items.push_back(ReadValue(depth));
      Next();
      if (token_.Kind == TTokenKind::RBracket) return;
      if (token_.Kind != TTokenKind::Comma) FailOnToken(TFault::ExpectedCommaOrBracket);
      Next();
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t lineStart_ = 0;  // byte offset of the first character of line line_
  TToken token_;
};

// ---------------------------------------------------------------------------
// Conversions of the binding

// A real number in exponent form with 15 significant digits and a signed
// exponent of at least three digits: 8080.5 gives "8.08050000000000E+003".
std::string RealText(double value) {
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
  if (error != std::errc()) return std::string();
  std::string text(buffer, end);
  size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string digits = text.substr(e + 2);
  if (digits.size() < 3) digits = std::string(3 - digits.size(), '0') + digits;
  return text.substr(0, e) + "E" + text[e + 1] + digits;
}

// Reads the whole of text as a decimal integer with an optional sign.
template <typename TInt>
bool ReadIntegerText(const std::string& text, TInt& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
  auto [stop, error] = std::from_chars(begin, end, value);
  return error == std::errc() && stop == end && begin != end;
}

// Rounds to the nearest integer, halves to the even neighbour.
double RoundHalfEven(double value) {
  double floor = std::floor(value);
  double fraction = value - floor;
  if (fraction > 0.5) return floor + 1;
  if (fraction < 0.5) return floor;
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

// The low 16 bits of a whole real number of any size.
uint16_t RealLow16Bits(double whole) {
  double remainder = std::fmod(whole, 65536.0);
  if (remainder < 0) remainder += 65536.0;
  return static_cast<uint16_t>(remainder);
}

bool RealToInt64(double value, int64_t& out) {
  double whole = RoundHalfEven(value);
  // 2^63 is exact as a double; the range is [-2^63, 2^63).
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(whole);
  return true;
}

bool EqualsIgnoringCase(const std::string& text, const char* word) {
  size_t i = 0;
  for (; i < text.size() && word[i] != 0; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[i]) return false;
  }
  return i == text.size() && word[i] == 0;
}

const char* KindName(TJsonValue::TKind kind) {
  switch (kind) {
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

const TJsonValue* TJsonValue::Member(const std::string& name) const {
  for (auto it = Members.rbegin(); it != Members.rend(); ++it) {
    if (it->Name == name) return &it->Value;
  }
  return nullptr;
}

TJsonValue ParseJson(const std::string& text) { return TJsonReader(text).ReadDocument(); }

void TJsonBinder::Text(const char* name, std::string& field) {
  const TJsonValue* value = object_.Member(name);
  if (!value) return;
  switch (value->Kind) {
    case TJsonValue::TKind::String:
      field = value->Text;
      break;
    case TJsonValue::TKind::Integer:
      field = std::to_string(value->IntValue);
      break;
    case TJsonValue::TKind::Real:
      field = RealText(value->RealValue);
      break;
    case TJsonValue::TKind::Boolean:
      field = value->BoolValue ? "True" : "False";
      break;
    default:
      break;
  }
}

void TJsonBinder::UInt16(const char* name, uint16_t& field) {
  const TJsonValue* value = object_.Member(name);
  if (!value) return;
  int32_t fromText = 0;
  switch (value->Kind) {
    case TJsonValue::TKind::String:
      if (ReadIntegerText(value->Text, fromText)) field = static_cast<uint16_t>(fromText);
      break;
    case TJsonValue::TKind::Integer:
      field = static_cast<uint16_t>(value->IntValue);
      break;
    case TJsonValue::TKind::Real:
      field = RealLow16Bits(RoundHalfEven(value->RealValue));
      break;
    case TJsonValue::TKind::Boolean:
      field = value->BoolValue ? 1 : 0;
      break;
    default:
      break;
  }
}

void TJsonBinder::Int64(const char* name, int64_t& field) {
  const TJsonValue* value = object_.Member(name);
  if (!value) return;
  int64_t result = 0;
  switch (value->Kind) {
    case TJsonValue::TKind::String:
      if (ReadIntegerText(value->Text, result)) field = result;
      break;
    case TJsonValue::TKind::Integer:
      field = value->IntValue;
      break;
    case TJsonValue::TKind::Real:
      if (RealToInt64(value->RealValue, result)) field = result;
      break;
    case TJsonValue::TKind::Boolean:
      field = value->BoolValue ? 1 : 0;
      break;
    default:
      break;
  }
}

void TJsonBinder::Boolean(const char* name, bool& field) {
  const TJsonValue* value = object_.Member(name);
  if (!value) return;
  TJsonValue number;
  switch (value->Kind) {
    case TJsonValue::TKind::String:
      if (ReadNumber(value->Text, number)) {
        field = number.Kind == TJsonValue::TKind::Integer ? number.IntValue != 0
                                                          : number.RealValue != 0.0;
      } else if (EqualsIgnoringCase(value->Text, "true")) {
        field = true;
      } else if (EqualsIgnoringCase(value->Text, "false")) {
        field = false;
      }
      break;
    case TJsonValue::TKind::Integer:
      field = value->IntValue != 0;
      break;
    case TJsonValue::TKind::Real:
      field = value->RealValue != 0.0;
      break;
    case TJsonValue::TKind::Boolean:
      field = value->BoolValue;
      break;
    default:
      break;
  }
}

void TJsonBinder::TextList(const char* name, std::vector<std::string>& items) {
  const TJsonValue* value = object_.Member(name);
  if (!value || value->Kind != TJsonValue::TKind::Array) return;
  items.clear();
  for (const TJsonValue& element : value->Items) {
    if (element.Kind == TJsonValue::TKind::String) items.push_back(element.Text);
  }
}

const TJsonValue* CollectionArrayOf(const TJsonValue& object, const char* name) {
  const TJsonValue* value = object.Member(name);
  if (value && value->Kind == TJsonValue::TKind::Object) value = value->Member("Items");
  if (value && value->Kind == TJsonValue::TKind::Array) return value;
  return nullptr;
}

const TJsonValue* MemberOf(const TJsonValue* object, const char* name) {
  if (object == nullptr || object->Kind != TJsonValue::TKind::Object) return nullptr;
  return object->Member(name);
}

const TJsonValue* ItemOf(const TJsonValue* object, const char* name, size_t index) {
  if (object == nullptr || object->Kind != TJsonValue::TKind::Object) return nullptr;
  const TJsonValue* array = CollectionArrayOf(*object, name);
  return array != nullptr && index < array->Items.size() ? &array->Items[index] : nullptr;
}

const TJsonValue* FirstOf(std::initializer_list<const TJsonValue*> places) {
  for (const TJsonValue* place : places) {
    if (place != nullptr) return place;
  }
  return nullptr;
}

void BindJsonDocument(const TJsonValue& document, const char* className,
                      const std::function<void(TJsonBinder&)>& bind) {
  if (document.Kind == TJsonValue::TKind::Array) ThrowFault(TFault::TopLevelArray, className);
  if (document.Kind != TJsonValue::TKind::Object) {
    ThrowFault(TFault::TopLevelScalar, KindName(document.Kind));
  }
  TJsonBinder binder(document);
  bind(binder);
}

}  // namespace tesk
