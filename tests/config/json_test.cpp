// Tests of the lenient JSON reader, its document error messages and the
// conversions of the JSON binding.
#include "config/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/configjson.h"

namespace tesk {
namespace {

// A compact canonical form of a parsed value: reals end in "r", strings are
// double-quoted without escaping.
std::string Dump(const TJsonValue& value) {
  // The buffer has room for any %.17g rendering plus "r". Seventeen significant digits print
  // distinct doubles differently, so any rounding in the reader shows in the dump.
  char buffer[64];
  std::string out;
  switch (value.Kind) {
    case TJsonValue::TKind::Null:
      return "null";
    case TJsonValue::TKind::Boolean:
      return value.BoolValue ? "true" : "false";
    case TJsonValue::TKind::Integer:
      return std::to_string(value.IntValue);
    case TJsonValue::TKind::Real:
      // For example, 0.5 prints as "0.5r" and 2^63 as "9.2233720368547758e+18r", the forms the
      // kAccepted table expects.
      std::snprintf(buffer, sizeof buffer, "%.17gr", value.RealValue);
      return buffer;
    case TJsonValue::TKind::String:
      // Quotes, backslashes and control bytes are written raw, so the expected texts hold the
      // decoded characters, such as a bare newline.
      return "\"" + value.Text + "\"";
    case TJsonValue::TKind::Array:
      for (const TJsonValue& item : value.Items) out += (out.empty() ? "" : ",") + Dump(item);
      return "[" + out + "]";
    case TJsonValue::TKind::Object:
      for (const auto& [name, member] : value.Members) {
        // Members print in the order the object holds them, repeated names included, so one
        // expected text checks both the order and the duplicates.
        out += (out.empty() ? "\"" : ",\"") + name + "\":" + Dump(member);
      }
      return "{" + out + "}";
  }
  // Reached only when Kind holds a value outside the enumerators, since every case above returns.
  return "?";
}

// The message of the TJsonError that call throws, or "<no error>".
template <typename TCall>
std::string ErrorOf(TCall call) {
  // Only TJsonError is caught. Any other exception fails the test through gtest, and a call that
  // returns normally gives "<no error>".
  try {
    call();
  } catch (const TJsonError& error) {
    return error.what();
  }
  return "<no error>";
}

std::string ParseError(const std::string& text) {
  // The parsed value is discarded; only the message is compared.
  return ErrorOf([&] { ParseJson(text); });
}

// ---------------------------------------------------------------------------
// Accepted syntax

struct TAcceptedCase {
  const char* Input;
  const char* Expected;  // Dump of the parsed value
};

// The cases cover single quotes, bare names of letters, digits and underscores, keywords in any
// case, trailing commas, leading dots and zeros, and text after the first value, all of which are
// accepted. One past INT64_MAX becomes a real rather than an error, 1e-400 underflows to 0, and an
// unpaired surrogate is replaced rather than rejected.
const TAcceptedCase kAccepted[] = {
    {R"({"a":1})", R"({"a":1})"},
    {"{}", "{}"},
    {" \t\n{ \"a\" :\n 1 }\n", R"({"a":1})"},
    {"{'a':'b'}", R"({"a":"b"})"},
    {R"({'q':"it's",'d':'say "hi"'})", R"({"q":"it's","d":"say "hi""})"},
    {"{a_1:2, _x:3, B9:4}", R"({"a_1":2,"_x":3,"B9":4})"},
    {"{t:TRUE, f:False, n:NuLl, t2:true}", R"({"t":true,"f":false,"n":null,"t2":true})"},
    {R"({"a":1,})", R"({"a":1})"},
    {R"({"a":{"b":{},},})", R"({"a":{"b":{}}})"},
    {R"({"a":.5, "b":-.25})", R"({"a":0.5r,"b":-0.25r})"},
    {R"({"a":-7, "b":0, "c":007})", R"({"a":-7,"b":0,"c":7})"},
    {R"({"a":1e3, "b":1E+2, "c":25e-1, "d":1.5})", R"({"a":1000r,"b":100r,"c":2.5r,"d":1.5r})"},
    {R"({"max":9223372036854775807, "min":-9223372036854775808})",
     R"({"max":9223372036854775807,"min":-9223372036854775808})"},
    {R"({"over":9223372036854775808})", R"({"over":9.2233720368547758e+18r})"},
    {R"({"tiny":1e-400})", R"({"tiny":0r})"},
    {R"({"a":1} trailing text / # + {)", R"({"a":1})"},
    {R"({"a":1}{"b":2})", R"({"a":1})"},
    {R"({"s":"\"\'\\\/\b\f\n\r\t"})", "{\"s\":\"\"'\\/\b\f\n\r\t\"}"},
    {R"({'s':'\u00e9\u20AC\u0041'})",
     "{\"s\":\"\xC3\xA9\xE2\x82\xAC"
     "A\"}"},
    {R"({"s":"\ud83d\ude00"})", "{\"s\":\"\xF0\x9F\x98\x80\"}"},
    {R"({"s":"\ud83dx"})", "{\"s\":\"\xEF\xBF\xBDx\"}"},
    {"{\"s\":\"\xC3\xA9 raw\ttab\"}", "{\"s\":\"\xC3\xA9 raw\ttab\"}"},
    {R"({"a":[1, 2.5, "x", [], {}, null, [true]]})", R"({"a":[1,2.5r,"x",[],{},null,[true]]})"},
    {R"({"a":1, "a":2})", R"({"a":1,"a":2})"},
    {"[1,2]", "[1,2]"},
    {"'top'", R"("top")"},
    {"-12 34", "-12"},
    {"nULL", "null"},
};

TEST(JsonParse, AcceptedSyntax) {
  // EXPECT_EQ does not stop the loop, so every case runs. A TJsonError is folded into "<error>" so
  // that a rejected input shows as a mismatch and does not end the test.
  for (const TAcceptedCase& c : kAccepted) {
    std::string got;
    try {
      got = Dump(ParseJson(c.Input));
    } catch (const TJsonError& error) {
      got = "<error>";
    }
    EXPECT_EQ(got, c.Expected) << "input: " << c.Input;
  }
}

// ---------------------------------------------------------------------------
// Document errors: exact messages with line and position

struct TErrorCase {
  std::string Input;
  const char* Message;
};

const std::vector<TErrorCase> kErrors = {
    // Invalid characters: the position is that of the character itself.
    {"{\n  \"Port\": 8080,\n  // comment\n}\n", "Invalid character at line 3, pos 2: '/'"},
    {"{\"a\": +5}", "Invalid character at line 1, pos 6: '+'"},
    {"{\n\t\"a\": #\n}", "Invalid character at line 2, pos 6: '#'"},
    {"{\"\xC3\xA9\": @}", "Invalid character at line 1, pos 6: '@'"},  // é is one character
    {"\xEF\xBB\xBF{}", "Invalid character at line 1, pos 0: 'U+FEFF'"},
    {"{\x01}", "Invalid character at line 1, pos 1: 'U+0001'"},
    {"{\xFF}", "Invalid character at line 1, pos 1: '0xFF'"},
    {"{\"a\":=1}", "Invalid character at line 1, pos 5: '='"},
    // Bad escapes: the position is that of the character after the backslash.
    {"{\"a\": \"x\\q\"}", "Invalid character at line 1, pos 9: 'q'"},
    {"{'a':'\\u12G4'}", "Invalid character at line 1, pos 10: 'G'"},
    {"{\"a\":\"\\x41\"}", "Invalid character at line 1, pos 7: 'x'"},
    // Strings that are not closed on their line.
    {"{\"a\": \"abc\n\"}", "string exceeds end of line"},
    {"{\"a\": 'abc\"}\n", "string exceeds end of line"},
    {"{\"a\": \"abc", "string exceeds end of line"},
    {"{\"a\": \"abc\\\n\"}", "string exceeds end of line"},
    {"{\"a\": \"\\u12\n\"}", "string exceeds end of line"},
    // Parser messages: the position is the end of the offending token.
    {"{\"a\":1\n", "Error at line 2, Pos 0:Unexpected EOF encountered."},
    {"{\"a\":", "Error at line 1, Pos 5:Unexpected EOF encountered."},
    {"{\"a\"", "Error at line 1, Pos 4:Unexpected EOF encountered."},
    {"[1,\n\n", "Error at line 3, Pos 0:Unexpected EOF encountered."},
    {"{\"a\":}", "Error at line 1, Pos 6:Unexpected token (}) encountered."},
    {"{\"a\":yes}", "Error at line 1, Pos 8:Unexpected token (yes) encountered."},
    {"{\"a\":1 \"b\":2}", "Error at line 1, Pos 10:Unexpected token (b) encountered."},
    {"{\"a\":1]", "Error at line 1, Pos 7:Unexpected token (]) encountered."},
    {":", "Error at line 1, Pos 1:Unexpected token (:) encountered."},
    {"{\"a\" 1}", "Error at line 1, Pos 6:Expected colon (:), got token \"1\"."},
    {"{\n  Port = 1}", "Invalid character at line 2, pos 7: '='"},
    {"{\n  Port 1}", "Error at line 2, Pos 8:Expected colon (:), got token \"1\"."},
    {"{1:2}", "Error at line 1, Pos 2:Expected element name, got token \"1\""},
    {"{\"a\":1,,}", "Error at line 1, Pos 8:Expected element name, got token \",\""},
    {"{,}", "Error at line 1, Pos 2:Expected element name, got token \",\""},
    {"{[]:1}", "Error at line 1, Pos 2:Expected element name, got token \"[\""},
    {"[1 2]", "Error at line 1, Pos 4:Expected , or ], got token \"2\"."},
    {"{\"a\":[1 :]}", "Error at line 1, Pos 9:Expected , or ], got token \":\"."},
    {"{\"a\":[1,,2]}", "Error at line 1, Pos 9:Empty element encountered."},
    {"{\"a\":[1,]}", "Error at line 1, Pos 9:Empty element encountered."},
    {"[,1]", "Error at line 1, Pos 2:Empty element encountered."},
    {"{\"a\":1.2.3}", "Error at line 1, Pos 10:Number is not an integer or real number: 1.2.3"},
    {"{\"a\":-}", "Error at line 1, Pos 6:Number is not an integer or real number: -"},
    {"{\"a\":5.}", "Error at line 1, Pos 7:Number is not an integer or real number: 5."},
    {"{\"a\":1e}", "Error at line 1, Pos 7:Number is not an integer or real number: 1e"},
    {"{\"a\":1-2}", "Error at line 1, Pos 8:Number is not an integer or real number: 1-2"},
    {"{\"a\":1e999}", "Error at line 1, Pos 10:Number is not an integer or real number: 1e999"},
    // Texts without any value.
    {"", "Error at line 1, Pos 0:Empty document, no JSON value found."},
    {"  \n \n", "Error at line 3, Pos 0:Empty document, no JSON value found."},
    {"   ", "Error at line 1, Pos 3:Empty document, no JSON value found."},
    // Nesting deeper than 512 levels fails at the 513th bracket.
    {std::string(600, '['), "Error at line 1, Pos 513:Arrays and objects nested too deeply."},
};

TEST(JsonParse, DocumentErrorMessages) {
  // Each message is compared in full, and the input is streamed with a failure so that a mismatch
  // names its case.
  for (const TErrorCase& c : kErrors) {
    EXPECT_EQ(ParseError(c.Input), c.Message) << "input: " << c.Input;
  }
}

// ---------------------------------------------------------------------------
// Top-level kinds and binding of whole documents

struct TTopLevelCase {
  const char* Input;
  const char* Message;
};

TEST(JsonBind, TopLevelMustBeAnObject) {
  // The last case shows that the whole text is checked for syntax before the kind of the top-level
  // value is considered.
  const TTopLevelCase cases[] = {
      {"[1, 2]", " : JSON array cannot be streamed to object of class \"TConfigJson\""},
      {"[]", " : JSON array cannot be streamed to object of class \"TConfigJson\""},
      {"\"text\"", " : Cannot destream object from JSON data of type \"string\""},
      {"42", " : Cannot destream object from JSON data of type \"integer\""},
      {"4.5", " : Cannot destream object from JSON data of type \"real\""},
      {"True", " : Cannot destream object from JSON data of type \"boolean\""},
      {"null", " : Cannot destream object from JSON data of type \"null\""},
      // A syntax error inside the array wins over the top-level message.
      {"[1,]", "Error at line 1, Pos 4:Empty element encountered."},
  };
  for (const TTopLevelCase& c : cases) {
    // Each case gets a fresh configuration, so a partial binding from one case cannot reach the
    // next.
    TConfigJson config;
    EXPECT_EQ(ErrorOf([&] { BindJson(c.Input, config); }), c.Message) << "input: " << c.Input;
  }
}

TEST(JsonBind, DocumentErrorLeavesTargetUntouched) {
  // The first input stops after a member name, so it is a document error. Because Port and Secret
  // keep 1 and "old", members read before the error are not applied.
  const char* inputs[] = {
      "{\"Port\": 80, \"Secret\": \"new\", \"SessionName\": ",
      "{\"Port\": 80, \"Secret\": \"new\"}",  // valid, as a control
  };
  TConfigJson config;
  config.Port = 1;
  config.Secret = "old";
  EXPECT_NE(ErrorOf([&] { BindJson(inputs[0], config); }), "<no error>") << inputs[0];
  EXPECT_EQ(config.Port, 1) << inputs[0];
  EXPECT_EQ(config.Secret, "old") << inputs[0];
  EXPECT_EQ(ErrorOf([&] { BindJson(inputs[1], config); }), "<no error>") << inputs[1];
  EXPECT_EQ(config.Port, 80) << inputs[1];
  EXPECT_EQ(config.Secret, "new") << inputs[1];
}

TEST(JsonValue, MemberIsExactAndLastDuplicateWins) {
  // Names match exactly, case included. Of two equal names, Member finds the later value, although
  // Dump shows that both are kept.
  TJsonValue object = ParseJson("{\"a\":1, \"A\":2, \"a\":3, \"b\":4}");
  ASSERT_NE(object.Member("a"), nullptr);
  EXPECT_EQ(object.Member("a")->IntValue, 3);
  EXPECT_EQ(object.Member("A")->IntValue, 2);
  EXPECT_EQ(object.Member("B"), nullptr);
  EXPECT_EQ(object.Member("c"), nullptr);
}

// Every value knows where it starts: its line, and the characters before it
// on that line (a UTF-8 sequence counts as one), as document errors count.
TEST(JsonValue, ValuesKnowWhereTheyStart) {
  TJsonValue root = ParseJson("{\"a\": 1,\n  \"\xc3\xa9\": \"x\", \"b\": [true,\n{'c': null}]}");
  struct TCase {
    const TJsonValue* Value;
    int Line, Pos;
  } cases[] = {
      {&root, 1, 0},
      {root.Member("a"), 1, 6},
      {root.Member("\xc3\xa9"), 2, 7},
      {root.Member("b"), 2, 17},
      {&root.Member("b")->Items[0], 2, 18},
      {&root.Member("b")->Items[1], 3, 0},
      {root.Member("b")->Items[1].Member("c"), 3, 6},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_NE(cases[i].Value, nullptr) << i;
    EXPECT_EQ(cases[i].Value->Line, cases[i].Line) << i;
    EXPECT_EQ(cases[i].Value->Pos, cases[i].Pos) << i;
  }
}

// A document error names the text it quotes apart, so that callers can hide it.
TEST(JsonParse, DocumentErrorToken) {
  try {
    // The missing colon makes the parser quote the next token, the text of the second string. Pos
    // 21 is the end of that string's closing quote, which is at 20.
    ParseJson("{\"password\" \"hunter2\"}");
    // FAIL() records the failure and returns from the test when ParseJson does not throw.
    FAIL() << "parsed";
  } catch (const TJsonError& error) {
    EXPECT_STREQ(error.what(),
                 "Error at line 1, Pos 21:Expected colon (:), got token \"hunter2\".");
    EXPECT_EQ(error.Token(), "hunter2");
  }
}

// ---------------------------------------------------------------------------
// Conversions: one probe property of each type, starting from a sentinel so
// that a failed conversion (which keeps the value) is visible.

struct TProbe {
  static constexpr const char* ClassName = "TProbe";
  static constexpr uint16_t kWord = 4242;
  static constexpr int64_t kInt = -4242;

  std::string Text = "unset";
  uint16_t Word = kWord;
  int64_t Int = kInt;
  bool Flag = false;

  // Every property reads the same name "v", so one document tests four conversions at once.
  void Bind(TJsonBinder& binder) {
    binder.Text("v", Text);
    binder.UInt16("v", Word);
    binder.Int64("v", Int);
    binder.Boolean("v", Flag);
  }
};

// initialFlag lets the Boolean test tell a failed conversion, which keeps the flag, from one that
// stores the same value.
TProbe BindProbe(const std::string& value, bool initialFlag = false) {
  TProbe probe;
  probe.Flag = initialFlag;
  BindJson("{\"v\": " + value + "}", probe);
  return probe;
}

struct TTextCase {
  const char* Value;
  const char* Expected;  // "unset" when the conversion fails
};

TEST(JsonConvert, Text) {
  // Reals become text in a scientific form with fifteen significant digits, so 8080.5 gives
  // "8.08050000000000E+003". Booleans become "True" and "False", and null, arrays and objects
  // fail.
  const TTextCase cases[] = {
      {"\"abc\"", "abc"},
      {"''", ""},
      {"123", "123"},
      {"-45", "-45"},
      {"8080.5", "8.08050000000000E+003"},
      {"-2.5", "-2.50000000000000E+000"},
      {"0.001", "1.00000000000000E-003"},
      {"1e300", "1.00000000000000E+300"},
      {"1.0", "1.00000000000000E+000"},
      {".1", "1.00000000000000E-001"},
      {"0.0", "0.00000000000000E+000"},
      {"123456789.123456789", "1.23456789123457E+008"},
      {"9223372036854775808", "9.22337203685478E+018"},
      {"true", "True"},
      {"FALSE", "False"},
      {"null", "unset"},
      {"[]", "unset"},
      {"{}", "unset"},
  };
  for (const TTextCase& c : cases) {
    EXPECT_EQ(BindProbe(c.Value).Text, c.Expected) << "value: " << c.Value;
  }
}

struct TWordCase {
  const char* Value;
  uint16_t Expected;  // TProbe::kWord when the conversion fails
};

TEST(JsonConvert, UInt16WrapsAndRoundsHalfToEven) {
  // Integers wrap modulo 65536: 70000 - 65536 = 4464, and -1 gives 65535. Reals round half to even
  // before they wrap, so 8080.5 gives 8080, 8081.5 gives 8082, and -1.5 rounds to -2, which wraps
  // to 65534. 4294967301.0 is 2^32 + 5, and 1e20 is a multiple of 2^16. Quoted numbers take a
  // sign, but no blanks, fractions or values beyond 32 bits.
  const TWordCase cases[] = {
      {"8080", 8080},
      {"0", 0},
      {"65535", 65535},
      {"65536", 0},
      {"70000", 4464},
      {"-1", 65535},
      {"9223372036854775807", 65535},
      {"8080.5", 8080},
      {"8081.5", 8082},
      {"0.5", 0},
      {"1.5", 2},
      {"2.4999", 2},
      {"2.5001", 3},
      {"-0.5", 0},
      {"-1.5", 65534},
      {"4294967301.0", 5},
      {"1e20", 0},
      {"\"8080\"", 8080},
      {"\"-1\"", 65535},
      {"\"70000\"", 4464},
      {"\"+80\"", 80},
      {"\"2147483647\"", 65535},
      {"\"2147483648\"", TProbe::kWord},  // not a 32-bit integer
      {"\"8080.5\"", TProbe::kWord},
      {"\"abc\"", TProbe::kWord},
      {"\" 80\"", TProbe::kWord},
      {"\"80 \"", TProbe::kWord},
      {"\"\"", TProbe::kWord},
      {"true", 1},
      {"false", 0},
      {"null", TProbe::kWord},
      {"[1]", TProbe::kWord},
      {"{}", TProbe::kWord},
  };
  for (const TWordCase& c : cases) {
    EXPECT_EQ(BindProbe(c.Value).Word, c.Expected) << "value: " << c.Value;
  }
}

struct TIntCase {
  const char* Value;
  int64_t Expected;  // TProbe::kInt when the conversion fails
};

TEST(JsonConvert, Int64) {
  // Reals round half to even here too. 9223372036854775808 was read as a real equal to 2^63, one
  // past INT64_MAX, so it fails and keeps kInt. Quoted text reaches the full 64-bit range but
  // takes no fraction.
  const TIntCase cases[] = {
      {"3600", 3600},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"1e3", 1000},
      {"9223372036854775808", TProbe::kInt},  // a real of 2^63: out of range
      {"1e300", TProbe::kInt},
      {"\"3600\"", 3600},
      {"\"-9223372036854775808\"", INT64_MIN},
      {"\"9223372036854775808\"", TProbe::kInt},
      {"\"12abc\"", TProbe::kInt},
      {"\"1.5\"", TProbe::kInt},
      {"\"-\"", TProbe::kInt},
      {"true", 1},
      {"false", 0},
      {"null", TProbe::kInt},
      {"[]", TProbe::kInt},
  };
  for (const TIntCase& c : cases) {
    EXPECT_EQ(BindProbe(c.Value).Int, c.Expected) << "value: " << c.Value;
  }
}

struct TFlagCase {
  const char* Value;
  std::optional<bool> Expected;  // nullopt when the conversion fails
};

TEST(JsonConvert, Boolean) {
  // Numbers are true when nonzero, whether integer, real or quoted, and quoted "true" and "false"
  // match in any case. Anything else fails and keeps the flag.
  const TFlagCase cases[] = {
      {"true", true},     {"FALSE", false},     {"1", true},          {"0", false},
      {"-3", true},       {"0.0", false},       {"0.1", true},        {"\"True\"", true},
      {"\"tRuE\"", true}, {"\"False\"", false}, {"\"FALSE\"", false}, {"\"1\"", true},
      {"\"0\"", false},   {"\"2.5\"", true},    {"\"0.0\"", false},   {"\"-1\"", true},
      {"\"yes\"", {}},    {"\"\"", {}},         {"\" 1\"", {}},       {"\"truex\"", {}},
      {"null", {}},       {"[]", {}},           {"{}", {}},
  };
  for (const TFlagCase& c : cases) {
    for (bool initial : {false, true}) {
      // A case without an expected value must keep the starting flag, so each case runs from both
      // starting values.
      bool expected = c.Expected.value_or(initial);
      EXPECT_EQ(BindProbe(c.Value, initial).Flag, expected)
          << "value: " << c.Value << ", initial: " << initial;
    }
  }
}

// ---------------------------------------------------------------------------
// The server configuration

TEST(ConfigJson, EmptyObjectYieldsDefaults) {
  // These members default to zero and empty. Other tests show the members that start nonzero, such
  // as MaxThreads and the browser-safety texts.
  TConfigJson config;
  BindJson("{}", config);
  EXPECT_EQ(config.Port, 0);
  EXPECT_EQ(config.SessionLifeTime, 0);
  EXPECT_EQ(config.ReadTimeout, 0);
  const std::pair<const char*, const std::string*> texts[] = {
      {"PublicPath", &config.PublicPath}, {"SessionPath", &config.SessionPath},
      {"RoutePath", &config.RoutePath},   {"SessionName", &config.SessionName},
      {"Secret", &config.Secret},         {"File404", &config.File404},
      {"driver", &config.DB.driver},      {"host", &config.DB.host},
      {"database", &config.DB.database},  {"user", &config.DB.user},
      {"password", &config.DB.password},  {"charset", &config.DB.charset},
  };
  for (const auto& [name, text] : texts) EXPECT_EQ(*text, "") << name;
}

TEST(ConfigJson, EveryKeyBinds) {
  TConfigJson config;
  // The "Unknown" member is ignored rather than rejected.
  BindJson(R"({
    "PublicPath": "/srv/public", "SessionPath": "/srv/sessions", "RoutePath": "/srv/routes",
    "SessionName": "SID", "SessionLifeTime": 3600, "Secret": "s3cret", "Port": 8080,
    "DB": {"driver": "postgre", "host": "db", "database": "app", "user": "u",
           "password": "p", "charset": "utf8"},
    "File404": "404.html", "ReadTimeout": 12, "Unknown": [1, 2]
  })",
           config);
  EXPECT_EQ(config.PublicPath, "/srv/public");
  EXPECT_EQ(config.SessionPath, "/srv/sessions");
  EXPECT_EQ(config.RoutePath, "/srv/routes");
  EXPECT_EQ(config.SessionName, "SID");
  EXPECT_EQ(config.SessionLifeTime, 3600);
  EXPECT_EQ(config.Secret, "s3cret");
  EXPECT_EQ(config.Port, 8080);
  EXPECT_EQ(config.DB.driver, "postgre");
  EXPECT_EQ(config.DB.host, "db");
  EXPECT_EQ(config.DB.database, "app");
  EXPECT_EQ(config.DB.user, "u");
  EXPECT_EQ(config.DB.password, "p");
  EXPECT_EQ(config.DB.charset, "utf8");
  EXPECT_EQ(config.File404, "404.html");
  EXPECT_EQ(config.ReadTimeout, 12);
}

struct TPortCase {
  const char* Input;
  uint16_t Port;
};

TEST(ConfigJson, PortExamples) {
  // Keys match in exact case, so "port" and "PORT" leave Port at 0. When Port appears twice, only
  // the last occurrence is bound, so the failing "x" leaves the default 0 rather than 8080.
  const TPortCase cases[] = {
      {R"({"Port": 70000})", 4464},
      {R"({"Port": -1})", 65535},
      {R"({"Port": 8080.5})", 8080},
      {R"({"Port": 8081.5})", 8082},
      {R"({"Port": "8080"})", 8080},
      {R"({"Port": "abc"})", 0},
      {R"({"port": 8080})", 0},
      {R"({"PORT": 8080})", 0},
      {R"({"Port": 80, "Port": 8080})", 8080},
      {R"({"Port": 8080, "Port": "x"})", 0},  // the last member counts, even if it fails
      {R"({"Port": 8080,})", 8080},
      {R"({Port: 8080})", 8080},
  };
  for (const TPortCase& c : cases) {
    TConfigJson config;
    BindJson(c.Input, config);
    EXPECT_EQ(config.Port, c.Port) << "input: " << c.Input;
  }
}

TEST(ConfigJson, FailedMemberLeavesTheRestApplied) {
  TConfigJson config;
  // The failed Port keeps its default 0, while the members after it still bind.
  BindJson(R"({"Port": "abc", "Secret": "x", "SessionLifeTime": 60})", config);
  EXPECT_EQ(config.Port, 0);
  EXPECT_EQ(config.Secret, "x");
  EXPECT_EQ(config.SessionLifeTime, 60);
}

TEST(ConfigJson, SessionNameNumberBecomesText) {
  TConfigJson config;
  BindJson(R"({"SessionName": 123})", config);
  EXPECT_EQ(config.SessionName, "123");
}

struct TDbCase {
  const char* Input;
  TDBJson Expected;
};

TEST(ConfigJson, NestedDatabaseObject) {
  // DB binds only from an object, so null, a text or an array leaves it alone. Its inner names are
  // case-sensitive too, and when DB is repeated only the last object binds, which loses "a" as the
  // driver.
  const TDbCase cases[] = {
      {R"({"DB": null})", {}},
      {R"({"DB": "mysql"})", {}},
      {R"({"DB": []})", {}},
      {R"({"DB": {"driver": "mysql5.5"}})", {"mysql5.5", "", "", "", "", ""}},
      {R"({"DB": {"Driver": "mysql", "host": "h"}})", {"", "h", "", "", "", ""}},
      {R"({"DB": {"driver": "a"}, "DB": {"host": "b"}})", {"", "b", "", "", "", ""}},
  };
  for (const TDbCase& c : cases) {
    TConfigJson config;
    BindJson(c.Input, config);
    EXPECT_EQ(config.DB.driver, c.Expected.driver) << "input: " << c.Input;
    EXPECT_EQ(config.DB.host, c.Expected.host) << "input: " << c.Input;
    EXPECT_EQ(config.DB.database, c.Expected.database) << "input: " << c.Input;
    EXPECT_EQ(config.DB.user, c.Expected.user) << "input: " << c.Input;
    EXPECT_EQ(config.DB.password, c.Expected.password) << "input: " << c.Input;
    EXPECT_EQ(config.DB.charset, c.Expected.charset) << "input: " << c.Input;
  }
}

TEST(ConfigJson, NestedObjectBindsIntoExistingContent) {
  TConfigJson config;
  config.DB.host = "kept";
  // A nested object updates the fields it names and keeps the others; a later null DB changes
  // nothing.
  BindJson(R"({"DB": {"driver": "mssql"}})", config);
  EXPECT_EQ(config.DB.driver, "mssql");
  EXPECT_EQ(config.DB.host, "kept");
  BindJson(R"({"DB": null})", config);
  EXPECT_EQ(config.DB.driver, "mssql");
  EXPECT_EQ(config.DB.host, "kept");
}

TEST(ConfigJson, ReadTimeoutIsOptional) {
  // Each Value here holds a whole document. -1 is stored as given, so binding applies no range
  // check to it.
  const TIntCase cases[] = {
      {R"({})", 0},
      {R"({"ReadTimeout": 5})", 5},
      {R"({"ReadTimeout": "7"})", 7},
      {R"({"ReadTimeout": -1})", -1},
      {R"({"readtimeout": 5})", 0},
  };
  for (const TIntCase& c : cases) {
    TConfigJson config;
    BindJson(c.Value, config);
    EXPECT_EQ(config.ReadTimeout, c.Expected) << "input: " << c.Value;
  }
}

TEST(ConfigJson, MaxThreadsIsOptional) {
  // MaxThreads stays at 1024 when it is absent or misspelled.
  const TIntCase cases[] = {
      {R"({})", 1024},
      {R"({"MaxThreads": 64})", 64},
      {R"({"MaxThreads": "8"})", 8},
      {R"({"maxthreads": 5})", 1024},
  };
  for (const TIntCase& c : cases) {
    TConfigJson config;
    BindJson(c.Value, config);
    EXPECT_EQ(config.MaxThreads, c.Expected) << "input: " << c.Value;
  }
}

TEST(ConfigJson, KeepAliveIsOptionalAndBoundLikeEveryBoolean) {
  const struct {
    const char* Value;
    bool Expected;
  } cases[] = {
      {R"({})", false},
      {R"({"KeepAlive": true})", true},
      {R"({"KeepAlive": false})", false},
      {R"({"KeepAlive": "true"})", true},
      {R"({"KeepAlive": 1})", true},
      {R"({"keepalive": true})", false},
  };
  for (const auto& c : cases) {
    TConfigJson config;
    BindJson(c.Value, config);
    EXPECT_EQ(config.KeepAlive, c.Expected) << "input: " << c.Value;
  }
}

TEST(ConfigJson, BrowserSafetyKeysAreOptional) {
  TConfigJson defaults;
  BindJson("{}", defaults);
  EXPECT_EQ(defaults.SessionCookieAttributes, "HttpOnly; SameSite=Lax");
  EXPECT_EQ(defaults.CrossSiteWrites, "");
  EXPECT_TRUE(defaults.AllowedOrigins.empty());
  EXPECT_EQ(defaults.StaticCacheControl, "public, max-age=31536000");
  // 16 * 1024 * 1024 is 16777216 bytes.
  EXPECT_EQ(defaults.MaxBodySize, 16 * 1024 * 1024);

  TConfigJson set;
  // An empty cookie-attribute text replaces the default. Only the text elements of AllowedOrigins
  // are kept, in order, so 7 is dropped.
  BindJson(R"({"SessionCookieAttributes": "", "CrossSiteWrites": "allow",
               "AllowedOrigins": ["https://a.example", 7, "http://b.example:8080"],
               "StaticCacheControl": "no-cache", "MaxBodySize": 1024})",
           set);
  EXPECT_EQ(set.SessionCookieAttributes, "") << "an empty text sends the bare cookie";
  EXPECT_EQ(set.CrossSiteWrites, "allow");
  EXPECT_EQ(set.AllowedOrigins,
            (std::vector<std::string>{"https://a.example", "http://b.example:8080"}))
      << "elements that are not texts are skipped";
  EXPECT_EQ(set.StaticCacheControl, "no-cache");
  EXPECT_EQ(set.MaxBodySize, 1024);

  TConfigJson notAList;
  notAList.AllowedOrigins = {"https://kept.example"};
  // A single text where a list is expected leaves the existing list unchanged rather than clearing
  // it.
  BindJson(R"({"AllowedOrigins": "https://a.example"})", notAList);
  EXPECT_EQ(notAList.AllowedOrigins, std::vector<std::string>{"https://kept.example"});
}

}  // namespace
}  // namespace tesk
