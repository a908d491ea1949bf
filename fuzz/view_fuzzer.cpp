// Fuzzes view templates: splitting at the repeated block and rendering a row.
// The input is NUL-separated: the template, then column name and value
// pairs (a last name without a value gets the empty value).
//
// Checked: the split loses nothing (the parts and the markers give the
// template again); a row whose values are the columns' own "[name]" markers
// is the block unchanged; HTML escaping leaves no markup character and only
// the five references; and with escaping on, a block and column names free
// of markup characters can never come out with one, whatever the values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzinput.h"
#include "routes/view.h"

namespace {

using tesk::fuzz::Require;

constexpr std::string_view kMarkup = "<>\"'";
constexpr std::string_view kReferences[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};

bool HasMarkup(std::string_view text) {
  return text.find_first_of(kMarkup) != std::string_view::npos;
}

void CheckSplit(std::string_view text, const tesk::TViewTemplate& view) {
  if (text.find("[repeat]") == std::string_view::npos) {
    Require(view.Part1.empty() && view.Repeat.empty() && view.Part2.empty() && !view.Malformed,
            "a template without a block has parts");
    return;
  }
  Require(view.Part1.find("[repeat]") == std::string::npos, "the split missed the first marker");
  Require(view.Repeat.find("[/repeat]") == std::string::npos, "the block runs over its end");
  Require(!view.Malformed || view.Part2.empty(), "a malformed template has a tail");
  const std::string joined =
      view.Part1 + "[repeat]" + view.Repeat + (view.Malformed ? "" : "[/repeat]" + view.Part2);
  Require(joined == text, "the split lost text");
}

void CheckEscape(std::string_view value) {
  const std::string escaped = tesk::HtmlEscape(value);
  Require(!HasMarkup(escaped), "an escaped value holds markup");
  for (size_t amp = escaped.find('&'); amp != std::string::npos; amp = escaped.find('&', amp + 1)) {
    const std::string_view rest = std::string_view(escaped).substr(amp);
    Require(std::any_of(std::begin(kReferences), std::end(kReferences),
                        [rest](std::string_view reference) { return rest.starts_with(reference); }),
            "an ampersand that starts no reference");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> pieces =
      tesk::fuzz::SplitInput(data, size, std::numeric_limits<size_t>::max());
  const tesk::TViewTemplate view = tesk::SplitViewTemplate(pieces[0]);
  CheckSplit(pieces[0], view);

  std::vector<std::string> columns;
  std::vector<std::string> values;
  std::vector<std::string> ownMarkers;
  for (size_t i = 1; i < pieces.size(); i += 2) {
    columns.emplace_back(pieces[i]);
    values.emplace_back(i + 1 < pieces.size() ? pieces[i + 1] : std::string_view());
    ownMarkers.push_back("[" + columns.back() + "]");
    CheckEscape(values.back());
  }

  tesk::RenderViewRow(view.Repeat, columns, values, false);
  Require(tesk::RenderViewRow(view.Repeat, columns, ownMarkers, false) == view.Repeat,
          "replacing markers by themselves changed the block");
  const std::string escapedRow = tesk::RenderViewRow(view.Repeat, columns, values, true);
  const bool markupInTemplate =
      HasMarkup(view.Repeat) || std::any_of(columns.begin(), columns.end(), HasMarkup);
  Require(markupInTemplate || !HasMarkup(escapedRow), "markup came through an escaped value");
  return 0;
}
