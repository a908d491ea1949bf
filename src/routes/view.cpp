#include "routes/view.h"

#include "util/helputils.h"

namespace tesk {

namespace {

constexpr std::string_view kRepeatOpen = "[repeat]";
constexpr std::string_view kRepeatClose = "[/repeat]";

// Replaces every occurrence of Pattern in Text, left to right, without
// searching the inserted text again. Builds the result in one pass, so a
// value holding many markers costs time in proportion to the output.
void ReplaceAll(std::string& Text, std::string_view Pattern, std::string_view Replacement) {
  size_t pos = Text.find(Pattern);
  if (pos == std::string::npos) return;
  std::string result;
  size_t copied = 0;
  for (; pos != std::string::npos; pos = Text.find(Pattern, copied)) {
    result.append(Text, copied, pos - copied);
    result.append(Replacement);
    copied = pos + Pattern.size();
  }
  result.append(Text, copied);
  Text = std::move(result);
}

}  // namespace

TViewTemplate SplitViewTemplate(std::string_view Text) {
  TViewTemplate view;
  size_t open = Text.find(kRepeatOpen);
  if (open == std::string_view::npos) return view;
  size_t block = open + kRepeatOpen.size();
  size_t close = Text.find(kRepeatClose, block);
  view.Part1 = Text.substr(0, open);
  if (close == std::string_view::npos) {
    view.Repeat = Text.substr(block);
    view.Malformed = true;
    return view;
  }
  view.Repeat = Text.substr(block, close - block);
  view.Part2 = Text.substr(close + kRepeatClose.size());
  return view;
}

TViewTemplate ReadViewTemplate(const std::string& Path) {
  std::string joined;
  for (const std::string& line : SplitLines(ReadTextFile(Path))) joined += line;
  return SplitViewTemplate(joined);
}

std::string RenderViewRow(std::string_view Repeat, const std::vector<std::string>& Columns,
                          const std::vector<std::string>& Values, bool EscapeHtml) {
  std::string item(Repeat);
  for (size_t i = 0; i < Columns.size(); ++i) {
    ReplaceAll(item, "[" + Columns[i] + "]", EscapeHtml ? HtmlEscape(Values[i]) : Values[i]);
  }
  return item;
}

std::string HtmlEscape(std::string_view Text) {
  std::string escaped;
  escaped.reserve(Text.size());
  for (char c : Text) {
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
