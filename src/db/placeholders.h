// The named-placeholder scanner: splits a route statement into literal text
// and parameter marks, so that each connector can write the marks in its
// server's native form ($1, ?, @P1, ...) and a value never becomes text.
//
// Placeholders: ":name" where the name runs up to the next stop character
// (NUL, tab, LF, CR, blank, ( ) * + , - / ; = [ ] \ |) or the end; ":"
// followed by a double-quoted name; a "?" is an unnamed placeholder that no
// field can bind. "::", ":=" and ": " are left alone, and so is everything
// inside single quotes, double quotes, backticks, "--" line comments and
// "/* */" comments. Names are compared without ASCII letter case; repeated
// names are one parameter.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {

class TParsedStatement {
 public:
  // One piece of the statement: literal text, or a mark of parameter
  // `Parameter` (an index into Parameters()).
  struct TPiece {
    std::string Text;
    std::optional<size_t> Parameter;
  };

  // Parameter names in order of first occurrence, spelled as first written;
  // unnamed placeholders have the empty name.
  const std::vector<std::string>& Parameters() const { return parameters_; }
  const std::vector<TPiece>& Pieces() const { return pieces_; }

  // The index of the named parameter (ASCII case-insensitive), or nothing.
  // Unnamed placeholders are never found.
  std::optional<size_t> Find(std::string_view name) const;

  // The parameter index of every mark, in statement order.
  std::vector<size_t> Occurrences() const;

  // The statement with each mark replaced by mark(parameter index, number of
  // the mark in statement order, counted from 0).
  std::string Render(const std::function<std::string(size_t, size_t)>& mark) const;

  // Used by the scanner.
  void AppendText(std::string_view text);
  void AppendMark(std::string_view name, bool named);

 private:
  std::vector<std::string> parameters_;
  std::vector<TPiece> pieces_;
};

// Scans sql. Never fails: text that is not a placeholder stays text.
TParsedStatement ParseStatement(std::string_view sql);

}  // namespace tesk
