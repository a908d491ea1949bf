/*
 * Walks the statement once from the left, producing literal text pieces and parameter marks.
 * ParseStatement lets SkipRegion copy quoted text and comments through whole, and hands "?" and
 * colon names to AppendMark. A named mark whose name matches an earlier one, ignoring ASCII case,
 * reuses that parameter's index. Render and Occurrences walk the same pieces in the same order, so
 * the mark number passed to Render is that mark's position in Occurrences.
 */
#include "db/placeholders.h"

#include "util/textutil.h"

namespace tesk {

namespace {

// Characters that end a placeholder name.
constexpr std::string_view kNameStops("\0\t\n\r ()*+,-/;=[]\\|", 18);

// The end of the quoted text, comment or other skipped region that starts at
// pos, or pos when none starts there.
size_t SkipRegion(std::string_view sql, size_t pos) {
  const char c = sql[pos];
  auto through = [&](std::string_view close, size_t from) {
    size_t end = sql.find(close, from);
    return end == std::string_view::npos ? sql.size() : end + close.size();
  };
  // The same quote character closes the region; an unclosed quote runs to the end of the text.
  if (c == '\'' || c == '"' || c == '`') return through(std::string_view(&sql[pos], 1), pos + 1);
  if (sql.substr(pos, 2) == "--") {
    size_t end = sql.find('\n', pos);
    // The region stops before the newline, so the newline is copied as ordinary text on the next
    // pass.
    return end == std::string_view::npos ? sql.size() : end;
  }
  if (sql.substr(pos, 2) == "/*") return through("*/", pos + 2);
  return pos;
}

// A placeholder that starts with the ":" at pos: its name and the position
// after it. Nothing when the colon begins no placeholder.
struct TColonMark {
  std::string_view Name;
  size_t End;
};
std::optional<TColonMark> ReadColonMark(std::string_view sql, size_t pos) {
  size_t start = pos + 1;
  if (start >= sql.size()) return std::nullopt;
  if (sql[start] == '"') {
    size_t close = sql.find('"', start + 1);
    // A missing closing quote or an empty name like :"" is no placeholder. The caller then writes
    // ":" as text, and the quote starts a skipped region on the next pass.
    if (close == std::string_view::npos || close == start + 1) return std::nullopt;
    return TColonMark{sql.substr(start + 1, close - start - 1), close + 1};
  }
  size_t end = sql.find_first_of(kNameStops, start);
  if (end == std::string_view::npos) end = sql.size();
  // A colon directly before a stop character, as in ":(", is no placeholder.
  if (end == start) return std::nullopt;
  return TColonMark{sql.substr(start, end - start), end};
}

}  // namespace

std::optional<size_t> TParsedStatement::Find(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  for (size_t i = 0; i < parameters_.size(); ++i) {
    if (EqualsNoCase(parameters_[i], name)) return i;
  }
  return std::nullopt;
}

std::vector<size_t> TParsedStatement::Occurrences() const {
  std::vector<size_t> occurrences;
  for (const TPiece& piece : pieces_) {
    if (piece.Parameter) occurrences.push_back(*piece.Parameter);
  }
  return occurrences;
}

std::string TParsedStatement::Render(const std::function<std::string(size_t, size_t)>& mark) const {
  std::string text;
  size_t occurrence = 0;
  for (const TPiece& piece : pieces_) {
    text += piece.Parameter ? mark(*piece.Parameter, occurrence++) : piece.Text;
  }
  return text;
}

void TParsedStatement::AppendText(std::string_view text) {
  if (text.empty()) return;
  // A mark piece is never extended, so text after a mark starts a new piece, while runs of text
  // join into one piece.
  if (pieces_.empty() || pieces_.back().Parameter) pieces_.emplace_back();
  pieces_.back().Text += text;
}

void TParsedStatement::AppendMark(std::string_view name, bool named) {
  // Unnamed marks skip the lookup, so "? ?" gives two parameters, both with the empty name.
  std::optional<size_t> index = named ? Find(name) : std::nullopt;
  if (!index) {
    index = parameters_.size();
    parameters_.emplace_back(name);
  }
  pieces_.push_back(TPiece{std::string(name), index});
}

TParsedStatement ParseStatement(std::string_view sql) {
  TParsedStatement statement;
  size_t pos = 0;
  while (pos < sql.size()) {
    size_t skipped = SkipRegion(sql, pos);
    if (skipped != pos) {
      statement.AppendText(sql.substr(pos, skipped - pos));
      pos = skipped;
    } else if (sql[pos] == '?') {
      statement.AppendMark("", false);
      ++pos;
    } else if (sql.substr(pos, 2) == "::") {
      statement.AppendText("::");
      pos += 2;
    } else if (sql[pos] == ':' && pos + 1 < sql.size() && sql[pos + 1] != '=' &&
               sql[pos + 1] != ' ') {
      std::optional<TColonMark> mark = ReadColonMark(sql, pos);
      if (mark) {
        statement.AppendMark(mark->Name, true);
        pos = mark->End;
      } else {
        statement.AppendText(":");
        ++pos;
      }
    } else {
      statement.AppendText(sql.substr(pos, 1));
      ++pos;
    }
  }
  return statement;
}

}  // namespace tesk
