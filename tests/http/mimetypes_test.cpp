#include "http/mimetypes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace tesk {
namespace {

struct TLookupCase {
  std::string_view Ext;
  std::string_view Type;
};

// The lookup is exact: no case folding, no trimming, no leading dot, no default.
constexpr TLookupCase kLookupCases[] = {
    {"png", "image/png"},
    {"PNG", ""},
    {".png", ""},
    {" png", ""},
    {"png ", ""},
    {"asd", ""},
    {"", ""},
    {"js", "text/javascript"},
    {"mpg", "audio/mpeg"},
    {"mpeg", "video/mpeg"},
    {"json", ""},
    {"svg", ""},
    {"woff2", ""},
    {"c++", "text/plain"},
    {"c", "text/plain"},
    {"mc$", "application/x-magic-cap-package-1.0"},
    {"x-png", "image/png"},
    {"jfif-tbnl", "image/jpeg"},
    {"jfif", "image/pjpeg"},
    {"py", "text/x-script.phyton"},
    {"dwf", "drawing/x-dwf (old)"},
    {"prt", "application/pro_eng"},
    {"gz", "application/x-compressed"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"3dm", "x-world/x-3dmf"},     // first row
    {"zsh", "text/x-script.zsh"},  // last row
    {"zzz", ""},                   // after the last row
    {"0", ""},                     // before the first row
};

TEST(MimeTypesTest, LookupIsExact) {
  for (const TLookupCase& Case : kLookupCases) {
    EXPECT_EQ(GetMimeType(Case.Ext), Case.Type) << "extension \"" << Case.Ext << "\"";
  }
}

// Every row must be found through the lookup, which catches an unsorted table
// or a key that the binary search cannot reach.
TEST(MimeTypesTest, EveryRowIsFound) {
  for (const TMimeEntry& Entry : MimeTypeTable()) {
    EXPECT_EQ(GetMimeType(Entry.Extension), Entry.Type) << "extension " << Entry.Extension;
  }
}

TEST(MimeTypesTest, TableHasTheListedShape) {
  std::set<std::string_view> Keys;
  std::set<std::string_view> Types;
  size_t NonEmpty = 0;
  for (const TMimeEntry& Entry : MimeTypeTable()) {
    Keys.insert(Entry.Extension);
    if (Entry.Type.empty()) {
      EXPECT_EQ(Entry.Extension, "asd");
      continue;
    }
    ++NonEmpty;
    Types.insert(Entry.Type);
  }
  EXPECT_EQ(MimeTypeTable().size(), 447u);
  EXPECT_EQ(Keys.size(), 447u);
  EXPECT_EQ(NonEmpty, 446u);
  EXPECT_EQ(Types.size(), 296u);
}

TEST(MimeTypesTest, KeysAreLowerCaseWithoutDots) {
  const std::set<std::string_view> kSpecialKeys = {"x-png", "mc$", "jfif-tbnl", "c++"};
  for (const TMimeEntry& Entry : MimeTypeTable()) {
    if (kSpecialKeys.count(Entry.Extension)) continue;
    for (char C : Entry.Extension) {
      EXPECT_TRUE((C >= 'a' && C <= 'z') || (C >= '0' && C <= '9'))
          << "extension " << Entry.Extension;
    }
  }
}

}  // namespace
}  // namespace tesk
