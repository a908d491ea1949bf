/*
 * Checks DecodeUrlPath against a table: each %XX of hex digits in either case becomes its byte,
 * even a slash, dot or high byte, while plus stays as is, and a short or stray percent sign, a
 * non-hex or signed digit, or an encoded zero byte gives no value.
 */
#include "server/teskserver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tesk {
namespace {

TEST(DecodeUrlPath, Table) {
  struct TCase {
    std::string Path;
    // No value marks a refused path, unlike an empty path, which decodes to an empty string.
    std::optional<std::string> Decoded;
  } cases[] = {
      {"/plain/path.txt", "/plain/path.txt"},
      {"/a%20b.txt", "/a b.txt"},
      {"/%41%4a%4A%7e", "/AJJ~"},
      {"/a+b", "/a+b"},
      {"/%2e%2e/x", "/../x"},
      {"/a%2Fb", "/a/b"},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/%ff", "/\xff"},
      {"", ""},
      // Refused.
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/a%", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
      {"/%g4", std::nullopt},
      {"/%-1", std::nullopt},
      {"/%+1", std::nullopt},
      {"/% 1", std::nullopt},
      {"/100%.txt", std::nullopt},
      {"/a%00.txt", std::nullopt},
  };
  // All rows run in one test, so the path printed on failure names the failing case.
  for (const TCase& c : cases) EXPECT_EQ(DecodeUrlPath(c.Path), c.Decoded) << c.Path;
}

}  // namespace
}  // namespace tesk
