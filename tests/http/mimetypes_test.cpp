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
  for (const TLookupCase& row : kLookupCases) {
    EXPECT_EQ(GetMimeType(row.Ext), row.Type) << "extension \"" << row.Ext << "\"";
  }
}

// Every row must be found through the lookup, which catches an unsorted table
// or a key that the binary search cannot reach.
TEST(MimeTypesTest, EveryRowIsFound) {
  for (const TMimeEntry& entry : MimeTypeTable()) {
    EXPECT_EQ(GetMimeType(entry.Extension), entry.Type) << "extension " << entry.Extension;
  }
}

TEST(MimeTypesTest, TableHasTheListedShape) {
  std::set<std::string_view> keys;
  std::set<std::string_view> types;
  size_t nonEmpty = 0;
  for (const TMimeEntry& entry : MimeTypeTable()) {
    keys.insert(entry.Extension);
    if (entry.Type.empty()) {
      EXPECT_EQ(entry.Extension, "asd");
      continue;
    }
    ++nonEmpty;
    types.insert(entry.Type);
  }
  EXPECT_EQ(MimeTypeTable().size(), 447u);
  EXPECT_EQ(keys.size(), 447u);
  EXPECT_EQ(nonEmpty, 446u);
  EXPECT_EQ(types.size(), 296u);
}

TEST(MimeTypesTest, KeysAreLowerCaseWithoutDots) {
  const std::set<std::string_view> kSpecialKeys = {"x-png", "mc$", "jfif-tbnl", "c++"};
  for (const TMimeEntry& entry : MimeTypeTable()) {
    if (kSpecialKeys.count(entry.Extension)) continue;
    for (char c : entry.Extension) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
          << "extension " << entry.Extension;
    }
  }
}

}  // namespace
}  // namespace tesk
