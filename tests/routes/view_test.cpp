// View templates: splitting at the repeated block and rendering rows.
#include "routes/view.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routes/jsonhelper.h"
#include "support/tempdir.h"

namespace tesk {
namespace {

TEST(ViewTemplate, Split) {
  const struct {
    const char* Text;
    const char* Part1;
    const char* Repeat;
    const char* Part2;
    bool Malformed;
  } cases[] = {
      {"<ul>[repeat]<li>[name]</li>[/repeat]</ul>", "<ul>", "<li>[name]</li>", "</ul>", false},
      {"no block", "", "", "", false},
      {"[repeat][/repeat]", "", "", "", false},
      {"a[repeat]b[/repeat]c[repeat]d[/repeat]e", "a", "b", "c[repeat]d[/repeat]e", false},
      {"a[repeat]b [x]", "a", "b [x]", "", true},
      {"a[/repeat]b[repeat]c", "a[/repeat]b", "c", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TViewTemplate view = SplitViewTemplate(c.Text);
    EXPECT_EQ(view.Part1, c.Part1);
    EXPECT_EQ(view.Repeat, c.Repeat);
    EXPECT_EQ(view.Part2, c.Part2);
    EXPECT_EQ(view.Malformed, c.Malformed);
  }
}

TEST(ViewTemplate, ReadJoinsLinesWithoutLineEnds) {
  testing::TTempDir dir;
  std::ofstream(dir / "v.html")
      << "<h1>[name]</h1>\r\n[repeat]\n<li>[name]</li>\r[/repeat]\n</ul>\n";
  TViewTemplate view = ReadViewTemplate(dir / "v.html");
  EXPECT_EQ(view.Part1, "<h1>[name]</h1>");
  EXPECT_EQ(view.Repeat, "<li>[name]</li>");
  EXPECT_EQ(view.Part2, "</ul>");
  EXPECT_THROW(ReadViewTemplate(dir / "missing.html"), std::runtime_error);
}

TEST(ViewTemplate, RenderRow) {
  const std::vector<std::string> columns = {"a", "b"};
  const struct {
    const char* Repeat;
    std::vector<std::string> Values;
    bool Escape;
    const char* Rendered;
  } cases[] = {
      {"[a]-[b]-[a]", {"1", "2"}, false, "1-2-1"},
      {"[A][c]", {"1", "2"}, false, "[A][c]"},  // exact names only
      {"[a]", {"[b]", "2"}, false, "2"},        // a later column replaces in a's value
      {"[b]", {"1", "[a]"}, false, "[a]"},      // an earlier one does not
      {"[a]", {"[a]", "2"}, false, "[a]"},      // nor a value its own name
      {"<p>[a]</p>", {"<b>x</b>", ""}, false, "<p><b>x</b></p>"},
      {"<p>[a]</p>", {"<script>'\"&", ""}, true, "<p>&lt;script&gt;&#39;&quot;&amp;</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Repeat);
    EXPECT_EQ(RenderViewRow(c.Repeat, columns, c.Values, c.Escape), c.Rendered);
  }
}

// A stored value full of later columns' markers once took time in proportion
// to markers times length (each replacement moved the rest of the row).
TEST(ViewTemplate, ValueHoldingManyMarkersRendersWhole) {
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "[b]";
  const std::string rendered = RenderViewRow("<[a]>", {"a", "b"}, {many, "xy"}, false);
  EXPECT_EQ(rendered.size(), 2 + 200000 * 2u);
  EXPECT_EQ(rendered.substr(0, 5), "<xyxy");
}

TEST(JsonEscape, Table) {
  EXPECT_EQ(Escape("plain"), "plain");
  EXPECT_EQ(Escape("a\"b\\c/d"), "a\\\"b\\\\c\\/d");
  EXPECT_EQ(Escape("\b\t\n\f\r"), "\\b\\t\\n\\f\\r");
  EXPECT_EQ(Escape(std::string("\x01\x1f", 2)), "\\u0001\\u001F");
  EXPECT_EQ(Escape(std::string("\0", 1)), "\\u0000");
  EXPECT_EQ(Escape("Grüße \xE2\x82\xAC"), "Grüße \xE2\x82\xAC");
  EXPECT_EQ(Escape("\x7f"), "\x7f");
}

}  // namespace
}  // namespace tesk
