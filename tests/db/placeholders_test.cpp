// The named-placeholder scanner: which parts of a statement are parameter
// marks, and the native text each connector makes of them.
#include "db/placeholders.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesk {
namespace {

// The statement with every mark written as <name>, and the parameter list.
struct TScanCase {
  const char* Sql;
  const char* Marked;
  std::vector<std::string> Parameters;
};

const TScanCase kScanCases[] = {
    {"select 1", "select 1", {}},
    {"a = :a", "a = <a>", {"a"}},
    {"where id = :_request_id", "where id = <_request_id>", {"_request_id"}},
    {"x::int", "x::int", {}},
    {"select :a::int", "select <a::int>", {"a::int"}},  // ":" does not end a name
    {"set @x := 1", "set @x := 1", {}},
    {"a : b", "a : b", {}},
    {"a :", "a :", {}},
    {"(:a,:b)", "(<a>,<b>)", {"a", "b"}},
    {":a+:b-:c*:d/:e;:f=:g", "<a>+<b>-<c>*<d>/<e>;<f>=<g>", {"a", "b", "c", "d", "e", "f", "g"}},
    {":a|:b\\:c[:d]", "<a>|<b>\\<c>[<d>]", {"a", "b", "c", "d"}},
    {":a\t:b\n:c\r", "<a>\t<b>\n<c>\r", {"a", "b", "c"}},
    {":a.b<c>d", "<a.b<c>d>", {"a.b<c>d"}},  // full stop and angle brackets belong to a name
    {":a'b", "<a'b>", {"a'b"}},
    {":\"my name\" + 1", "<my name> + 1", {"my name"}},
    {":\"\"", ":\"\"", {}},
    {"':a' || :b", "':a' || <b>", {"b"}},
    {"\":a\" || :b", "\":a\" || <b>", {"b"}},
    {"`:a` || :b", "`:a` || <b>", {"b"}},
    {"'it''s :a' :b", "'it''s :a' <b>", {"b"}},
    {"select 1 -- :a\n, :b", "select 1 -- :a\n, <b>", {"b"}},
    {"select /* :a */ :b", "select /* :a */ <b>", {"b"}},
    {"select /* :a", "select /* :a", {}},
    {"'unclosed :a", "'unclosed :a", {}},
    {":id = :ID or :Id", "<id> = <ID> or <Id>", {"id"}},  // one parameter, case ignored
    {"? and ?", "<> and <>", {"", ""}},                   // each unnamed one its own
    {"'?' and ?", "'?' and <>", {""}},
};

TEST(PlaceholderScanner, Table) {
  for (const TScanCase& c : kScanCases) {
    SCOPED_TRACE(c.Sql);
    TParsedStatement statement = ParseStatement(c.Sql);
    std::string marked;
    for (const TParsedStatement::TPiece& piece : statement.Pieces()) {
      marked += piece.Parameter ? "<" + piece.Text + ">" : piece.Text;
    }
    EXPECT_EQ(marked, c.Marked);
    EXPECT_EQ(statement.Parameters(), c.Parameters);
  }
}

TEST(PlaceholderScanner, NativeFormsOfRepeatedNames) {
  TParsedStatement statement = ParseStatement("select :a, :b, :A where x = '::a'");
  EXPECT_EQ(statement.Render(
                [](size_t parameter, size_t) { return "$" + std::to_string(parameter + 1); }),
            "select $1, $2, $1 where x = '::a'");
  EXPECT_EQ(statement.Render([](size_t, size_t) { return std::string("?"); }),
            "select ?, ?, ? where x = '::a'");
  EXPECT_EQ(statement.Occurrences(), (std::vector<size_t>{0, 1, 0}));
}

TEST(PlaceholderScanner, FindIgnoresCaseAndNeverFindsUnnamed) {
  TParsedStatement statement = ParseStatement("select :UserId, ?");
  EXPECT_EQ(statement.Find("userid"), 0u);
  EXPECT_EQ(statement.Find("USERID"), 0u);
  EXPECT_EQ(statement.Find(""), std::nullopt);
  EXPECT_EQ(statement.Find("user"), std::nullopt);
}

}  // namespace
}  // namespace tesk
