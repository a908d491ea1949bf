/*
 * Splits a view file into the page parts around its repeated block and fills that block once per
 * result row. ReadViewTemplate joins the file's lines and passes them to SplitViewTemplate;
 * RenderViewRow and HtmlEscape then work on the Repeat part.
 */
#include "routes/view.h"

#include "util/helputils.h"
#include "util/textutil.h"

namespace tesk {

namespace {

constexpr std::string_view kRepeatOpen = "[repeat]";
constexpr std::string_view kRepeatClose = "[/repeat]";

}  // namespace

TViewTemplate SplitViewTemplate(std::string_view text) {
  TViewTemplate view;
  size_t open = text.find(kRepeatOpen);
  if (open == std::string_view::npos) return view;
  size_t block = open + kRepeatOpen.size();
  // The close marker is searched for only after the open one. In a[/repeat]b[repeat]c the earlier
  // close is ignored, and the block is marked Malformed.
  size_t close = text.find(kRepeatClose, block);
  view.Part1 = text.substr(0, open);
  if (close == std::string_view::npos) {
    view.Repeat = text.substr(block);
    view.Malformed = true;
    return view;
  }
  view.Repeat = text.substr(block, close - block);
  view.Part2 = text.substr(close + kRepeatClose.size());
  return view;
}

TViewTemplate ReadViewTemplate(const std::string& path) {
  std::string joined;
  for (const std::string& line : SplitLines(ReadTextFile(path))) joined += line;
  return SplitViewTemplate(joined);
}

std::string RenderViewRow(std::string_view repeat, const std::vector<std::string>& columns,
                          const std::vector<std::string>& values, bool escapeHtml) {
  std::string item(repeat);
  for (size_t i = 0; i < columns.size(); ++i) {
    // Each pass rewrites the whole item. With columns name, id and values [id], 7, the row [name]
    // first becomes [id] and then 7.
    item =
        ReplacedAll(item, "[" + columns[i] + "]", escapeHtml ? HtmlEscape(values[i]) : values[i]);
  }
  return item;
}

std::string HtmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace tesk
