// HTML view templates: a page with one repeated block, "[repeat]" ...
// "[/repeat]", written once per result row with "[column]" names replaced
// by the row's values.
//
// Thread safety: pure functions over their arguments; templates are read
// from disk on every call of ReadViewTemplate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesk {

// A template split at its repeated block. Malformed says that a "[repeat]"
// had no "[/repeat]" after it: the block then runs to the template's end.
struct TViewTemplate {
  std::string Part1;   // before "[repeat]"
  std::string Repeat;  // between the markers
  std::string Part2;   // after "[/repeat]"
  bool Malformed = false;
};

// Splits text at the first "[repeat]" and the first "[/repeat]" after it.
// Without "[repeat]" all three parts are empty (the page is empty).
TViewTemplate SplitViewTemplate(std::string_view text);

// Reads the template file with its lines joined without line ends and splits
// it. Throws std::runtime_error when the file cannot be read.
TViewTemplate ReadViewTemplate(const std::string& path);

// The block for one row: for each column in order, every "[name]" of repeat
// (exact letter case) is replaced, left to right, by the value. A value is
// not searched again for its own column's name but is for later columns'.
// With escapeHtml the values are HTML-escaped before they are inserted.
// REQUIRES: values.size() >= columns.size().
std::string RenderViewRow(std::string_view repeat, const std::vector<std::string>& columns,
                          const std::vector<std::string>& values, bool escapeHtml);

// &, <, >, " and ' as character references.
std::string HtmlEscape(std::string_view text);

}  // namespace tesk
