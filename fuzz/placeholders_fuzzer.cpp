// Fuzzes the named-placeholder scanner. The input is a route statement. The
// scan must lose nothing: writing every mark back as it was spelled (":name",
// ':"name"' or "?") between the text pieces gives the statement again, and
// Render called with that spelling gives the same. Every mark refers to a
// parameter, every parameter has a mark, Occurrences lists the marks in
// order, and named parameters are distinct and found by their name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/placeholders.h"
#include "fuzzinput.h"
#include "util/textutil.h"

namespace {

using tesk::fuzz::Require;

// The spelling of the mark that starts at sql[pos] for piece.
std::string MarkSpelling(std::string_view sql, size_t pos,
                         const tesk::TParsedStatement::TPiece& piece) {
  if (piece.Text.empty()) return "?";
  const std::string quoted = ":\"" + piece.Text + "\"";
  if (sql.substr(pos, quoted.size()) == quoted) return quoted;
  return ":" + piece.Text;
}

// The spelling of every mark in statement order, checked against sql.
std::vector<std::string> MarkSpellings(std::string_view sql,
                                       const tesk::TParsedStatement& statement) {
  std::vector<std::string> spellings;
  size_t pos = 0;
  for (const auto& piece : statement.Pieces()) {
    const std::string written = piece.Parameter ? MarkSpelling(sql, pos, piece) : piece.Text;
    Require(sql.substr(pos, written.size()) == written, "a piece differs from the statement");
    if (piece.Parameter) spellings.push_back(written);
    pos += written.size();
  }
  Require(pos == sql.size(), "the pieces do not cover the statement");
  return spellings;
}

void CheckParameters(const tesk::TParsedStatement& statement) {
  const auto& parameters = statement.Parameters();
  std::vector<bool> used(parameters.size(), false);
  bool textBefore = false;
  for (const auto& piece : statement.Pieces()) {
    if (!piece.Parameter) {
      Require(!piece.Text.empty() && !textBefore, "an empty or split text piece");
      textBefore = true;
      continue;
    }
    textBefore = false;
    Require(*piece.Parameter < parameters.size(), "a mark without a parameter");
    Require(tesk::EqualsNoCase(parameters[*piece.Parameter], piece.Text),
            "a mark names another parameter");
    used[*piece.Parameter] = true;
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    Require(used[i], "a parameter without a mark");
    if (parameters[i].empty()) continue;
    Require(statement.Find(parameters[i]) == i, "a named parameter is not found by its name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  const tesk::TParsedStatement statement = tesk::ParseStatement(sql);
  CheckParameters(statement);
  const std::vector<std::string> spellings = MarkSpellings(sql, statement);

  const std::vector<size_t> occurrences = statement.Occurrences();
  Require(occurrences.size() == spellings.size(), "Occurrences misses marks");
  const std::string rendered = statement.Render([&](size_t parameter, size_t occurrence) {
    Require(occurrence < occurrences.size() && occurrences[occurrence] == parameter,
            "Render and Occurrences disagree");
    return spellings[occurrence];
  });
  Require(rendered == sql, "rendering the marks as written changes the statement");
  return 0;
}
