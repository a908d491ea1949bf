// Parameter values: where they come from and what each escape word makes of
// them.
#include "routes/binding.h"

#include <string>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace tesk {
namespace {

// A value as "<kind>:<text>" so that a table can show it.
std::string Describe(const std::optional<TDbValue>& value) {
  // An absent optional means FindConversion knew no such escape word. That prints "unbound", which
  // is distinct from a bound SQL null printing "null".
  if (!value) return "unbound";
  switch (value->Kind) {
    case TDbValue::TKind::Null:
      return "null";
    case TDbValue::TKind::Text:
      return "text:" + value->Text;
    case TDbValue::TKind::Int32:
      return "int:" + std::to_string(value->Int);
    case TDbValue::TKind::Boolean:
      return value->Bool ? "bool:true" : "bool:false";
  }
  // Reached only when Kind holds a value outside the four enumerators handled above, and no table
  // row expects it.
  return "?";
}

// Each row gives an escape word, the raw text and the expected description. Text that is not a
// whole 32-bit integer, such as "12abc" or "2147483648", binds -1 rather than failing. The
// prefixes $, & and % select hexadecimal, octal and binary, so "&17" is 1*8+7 = 15. Boolean rows
// show that any nonzero number is true, "true" in any case is true, and every other word is false.
TEST(FindConversion, Table) {
  const struct {
    const char* Escape;
    const char* Text;
    const char* Bound;
  } cases[] = {
      {"string", "it's", "text:it's"},
      {"string", "", "text:"},
      {"md5", "", "text:d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", "abc", "text:900150983cd24fb0d6963f7d28e17f72"},
      {"integer", "7", "int:7"},
      {"integer", "12abc", "int:-1"},
      {"integer", "0x1F", "int:31"},
      {"integer", "$1f", "int:31"},
      {"integer", "&17", "int:15"},
      {"integer", "%101", "int:5"},
      {"integer", " -42", "int:-42"},
      {"integer", "", "int:-1"},
      {"integer", "2147483647", "int:2147483647"},
      {"integer", "2147483648", "int:-1"},
      {"integer", "-2147483648", "int:-2147483648"},
      {"integer", "1 OR 1=1", "int:-1"},
      {"boolean", "1", "bool:true"},
      {"boolean", "2.5", "bool:true"},
      {"boolean", "-1e3", "bool:true"},
      {"boolean", "TRUE", "bool:true"},
      {"boolean", "True", "bool:true"},
      {"bool", "true", "bool:true"},
      {"boolean", "0", "bool:false"},
      {"boolean", "0.0", "bool:false"},
      {"boolean", "False", "bool:false"},
      {"boolean", "yes", "bool:false"},
      {"boolean", "", "bool:false"},
      {"boolean", "1e", "bool:false"},
      {"boolean", ".", "bool:false"},
      {"boolean", "inf", "bool:false"},
      {"text", "x", "unbound"},
      {"String", "x", "unbound"},
      {"", "x", "unbound"},
  };
  for (const auto& c : cases) {
    // An unknown word gives an empty callable, so the conditional passes nullopt. The lookup is
    // case-sensitive, as "String" shows, and "text" is no alias.
    const TEscapeConversion convert = FindConversion(c.Escape);
    EXPECT_EQ(Describe(convert ? std::optional(convert(c.Text)) : std::nullopt), c.Bound)
        << c.Escape << " \"" << c.Text << "\"";
  }
}

// The field "id" holds "q1" in the query and "form1" in the body, so each expectation shows which
// source the method reads.
class FieldValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written once, then reread through a fresh TSessionFile by every Value call, so lookups see
    // what is on disk.
    TSessionFile writer(dir_ / "s.ini");
    writer.WriteStrings("Main", {{"user_id", "17"}, {"Role", "admin"}});
    request_.URL = "/x?id=q1&Name=fromquery";
    // ParseFields reads the query string from URL, which must be set before it. ContentFields is
    // filled directly, as a parsed form body would be.
    request_.ParseFields();
    request_.ContentFields.Add("id", "form1");
    vars_.Put("slug", "hello");
  }

  // The method is set on each call because FieldValue picks query or form fields by it. Passing
  // false gives a null variable set, under which _request_ names resolve to empty text.
  std::string Value(const std::string& field, const std::string& method, bool withVars = true) {
    request_.Method = method;
    TSessionFile session(dir_ / "s.ini");
    return FieldValue(FieldOriginOf(field), request_, session, withVars ? &vars_ : nullptr);
  }

  testing::TTempDir dir_;
  THTTPRequest request_;
  TRequestVars vars_;
};

TEST_F(FieldValueTest, Sources) {
  EXPECT_EQ(Value("_session_user_id", "GET"), "17");
  EXPECT_EQ(Value("_session_role", "GET"), "admin");  // session keys ignore case
  EXPECT_EQ(Value("_session_missing", "GET"), "");
  EXPECT_EQ(Value("_Session_user_id", "GET"), "");  // the prefix is case-sensitive
  EXPECT_EQ(Value("_request_slug", "GET"), "hello");
  EXPECT_EQ(Value("_request_Slug", "GET"), "");  // URL variables are exact
  EXPECT_EQ(Value("_request_slug", "GET", false), "");
  // Plain field names match case-insensitively, so "ID" finds the query field id, and DELETE reads
  // the query as GET does.
  EXPECT_EQ(Value("ID", "GET"), "q1");
  EXPECT_EQ(Value("name", "DELETE"), "fromquery");
  EXPECT_EQ(Value("id", "POST"), "form1");
  EXPECT_EQ(Value("name", "POST"), "");  // POST reads the form body only
  EXPECT_EQ(Value("missing", "GET"), "");
}

}  // namespace
}  // namespace tesk
