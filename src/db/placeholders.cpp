#include "db/placeholders.h"

#include "util/textutil.h"

namespace tesk {

namespace {

// Characters that end a placeholder name.
constexpr std::string_view kNameStops("\0\t\n\r ()*+,-/;=[]\\|", 18);

// The end of the quoted text, comment or other skipped region that starts at
// Pos, or Pos when none starts there.
size_t SkipRegion(std::string_view Sql, size_t Pos) {
  const char c = Sql[Pos];
  auto through = [&](std::string_view Close, size_t From) {
    size_t end = Sql.find(Close, From);
    return end == std::string_view::npos ? Sql.size() : end + Close.size();
  };
  if (c == '\'' || c == '"' || c == '`') return through(std::string_view(&Sql[Pos], 1), Pos + 1);
  if (Sql.substr(Pos, 2) == "--") {
    size_t end = Sql.find('\n', Pos);
    return end == std::string_view::npos ? Sql.size() : end;
  }
  if (Sql.substr(Pos, 2) == "/*") return through("*/", Pos + 2);
  return Pos;
}

// A placeholder that starts with the ":" at Pos: its name and the position
// after it. Nothing when the colon begins no placeholder.
struct TColonMark {
  std::string_view Name;
  size_t End;
};
std::optional<TColonMark> ReadColonMark(std::string_view Sql, size_t Pos) {
  size_t start = Pos + 1;
  if (start >= Sql.size()) return std::nullopt;
  if (Sql[start] == '"') {
    size_t close = Sql.find('"', start + 1);
    if (close == std::string_view::npos || close == start + 1) return std::nullopt;
    return TColonMark{Sql.substr(start + 1, close - start - 1), close + 1};
  }
  size_t end = Sql.find_first_of(kNameStops, start);
  if (end == std::string_view::npos) end = Sql.size();
  if (end == start) return std::nullopt;
  return TColonMark{Sql.substr(start, end - start), end};
}

}  // namespace

std::optional<size_t> TParsedStatement::Find(std::string_view Name) const {
  if (Name.empty()) return std::nullopt;
  for (size_t i = 0; i < parameters_.size(); ++i) {
    if (EqualsNoCase(parameters_[i], Name)) return i;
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

std::string TParsedStatement::Render(const std::function<std::string(size_t, size_t)>& Mark) const {
  std::string text;
  size_t occurrence = 0;
  for (const TPiece& piece : pieces_) {
    text += piece.Parameter ? Mark(*piece.Parameter, occurrence++) : piece.Text;
  }
  return text;
}

void TParsedStatement::AppendText(std::string_view Text) {
  if (Text.empty()) return;
  if (pieces_.empty() || pieces_.back().Parameter) pieces_.emplace_back();
  pieces_.back().Text += Text;
}

void TParsedStatement::AppendMark(std::string_view Name, bool Named) {
  std::optional<size_t> index = Named ? Find(Name) : std::nullopt;
  if (!index) {
    index = parameters_.size();
    parameters_.emplace_back(Name);
  }
  pieces_.push_back(TPiece{std::string(Name), index});
}

TParsedStatement ParseStatement(std::string_view Sql) {
  TParsedStatement statement;
  size_t pos = 0;
  while (pos < Sql.size()) {
    size_t skipped = SkipRegion(Sql, pos);
    if (skipped != pos) {
      statement.AppendText(Sql.substr(pos, skipped - pos));
      pos = skipped;
    } else if (Sql[pos] == '?') {
      statement.AppendMark("", false);
      ++pos;
    } else if (Sql.substr(pos, 2) == "::") {
      statement.AppendText("::");
      pos += 2;
    } else if (Sql[pos] == ':' && pos + 1 < Sql.size() && Sql[pos + 1] != '=' &&
               Sql[pos + 1] != ' ') {
      std::optional<TColonMark> mark = ReadColonMark(Sql, pos);
      if (mark) {
        statement.AppendMark(mark->Name, true);
        pos = mark->End;
      } else {
        statement.AppendText(":");
        ++pos;
      }
    } else {
      statement.AppendText(Sql.substr(pos, 1));
      ++pos;
    }
  }
  return statement;
}

}  // namespace tesk
