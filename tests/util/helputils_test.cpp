/*
 * Tests for the helpers in util/helputils.h: shell-style mask matching, listing files in a
 * directory, splitting and reading text with any line ends, adding a trailing slash, random
 * strings and MD5 digests. GetFiles and ReadTextFile are run against real files in a TTempDir that
 * each test makes and discards. The RandomString tests also fork a child, so they check behaviour
 * across processes as well as within one.
 */
#include "util/helputils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/tempdir.h"

namespace tesk {
namespace {

using testing::TTempDir;

// Matching is case-sensitive and covers the whole name; "*" may match nothing, even before a
// leading dot, while "?" needs exactly one character.
TEST(MatchesMask, Wildcards) {
  struct TCase {
    const char* Name;
    const char* Mask;
    bool Expected;
  } cases[] = {
      {"a.json", "*.json", true},
      {"a.JSON", "*.json", false},
      {".json", "*.json", true},
      {"a.json.bak", "*.json", false},
      {"x.ini", "?.ini", true},
      {"xy.ini", "?.ini", false},
      {"", "*", true},
      {"abc", "a*c", true},
      {"abbbc", "a*b*c", true},
      {"ac", "a?c", false},
      {"a.ini", "*.ini*", true},
      {"report", "*.ini", false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(MatchesMask(c.Name, c.Mask), c.Expected) << c.Name << " ~ " << c.Mask;
  }
}

TEST(GetFiles, ListsMatchingFilesAndFollowsLinks) {
  TTempDir dir;
  dir.Write("a.ini", "");
  dir.Write(".ini", "");
  dir.Write("X.INI", "");
  dir.Write("b.txt", "");
  // Only names GetFiles should skip or keep for a reason: a directory, a link to a file, a
  // dangling link, a link to a directory and a link to itself.
  std::filesystem::create_directory(dir / "sub.ini");
  std::filesystem::create_symlink(dir / "b.txt", dir / "link.ini");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling.ini");
  std::filesystem::create_directory_symlink(dir / "sub.ini", dir / "dirlink.ini");
  std::filesystem::create_symlink(dir / "loop.ini", dir / "loop.ini");

  // The earlier entry shows that GetFiles appends to the list instead of clearing it.
  std::vector<std::string> list{"kept"};
  EXPECT_TRUE(GetFiles(dir.Path() + "/", list, "*.ini"));
  std::set<std::string> found(list.begin(), list.end());
  // Links count unless they lead to a directory, even when they lead nowhere; "X.INI" fails the
  // case-sensitive mask.
  EXPECT_EQ(found, (std::set<std::string>{"kept", dir / "a.ini", dir / ".ini", dir / "link.ini",
                                          dir / "dangling.ini", dir / "loop.ini"}));
}

TEST(GetFiles, MissingDirectoryAddsNothing) {
  std::vector<std::string> list;
  EXPECT_FALSE(GetFiles("/nonexistent-tesk-dir/", list, "*"));
  EXPECT_TRUE(list.empty());
  // The result follows the list, not the directory: with an entry already in the list, a missing
  // directory still gives true.
  list.push_back("already");
  EXPECT_TRUE(GetFiles("/nonexistent-tesk-dir/", list, "*"));
}

// "\r\n", "\r" and "\n" each end a line, and a final line end adds no empty line, so "a\r\r\n" is
// "a" then "".
TEST(SplitLines, AllLineEnds) {
  struct TCase {
    const char* Text;
    std::vector<std::string> Lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\r\r\n", {"a", ""}},
  };
  for (const TCase& c : cases) EXPECT_EQ(SplitLines(c.Text), c.Lines) << c.Text;
}

TEST(ReadTextFile, NormalisesLineEnds) {
  TTempDir dir;
  // Line ends become "\n" and a last line without one gets it, but an empty file stays empty.
  EXPECT_EQ(ReadTextFile(dir.Write("f", "a\r\nb\rc")), "a\nb\nc\n");
  EXPECT_EQ(ReadTextFile(dir.Write("e", "")), "");
}

TEST(ReadTextFile, MissingFileOrDirectoryGivesExactMessage) {
  TTempDir dir;
  // A directory fails to open with the same message as a missing file.
  for (const std::string& path : {dir / "missing.json", dir.Path()}) {
    try {
      ReadTextFile(path);
      FAIL() << "no error for " << path;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Unable to open file \"" + path + "\"");
    }
  }
}

TEST(WithTrailingSlash, AddsOnlyWhenMissing) {
  struct TCase {
    const char* Path;
    TEmptyPath Empty;
    const char* Expected;
  };
  // Only "/" counts as a slash, so a trailing backslash still gets one; an empty path stays empty
  // or becomes "/" as Empty says.
  const TCase kCases[] = {
      {"/a", TEmptyPath::StaysEmpty, "/a/"},  {"/a/", TEmptyPath::StaysEmpty, "/a/"},
      {"a\\", TEmptyPath::StaysEmpty, "a\\"}, {"/a\\b", TEmptyPath::IsRoot, "/a\\b/"},
      {"", TEmptyPath::StaysEmpty, ""},       {"", TEmptyPath::IsRoot, "/"},
      {"/", TEmptyPath::IsRoot, "/"},
  };
  for (const TCase& c : kCases) {
    EXPECT_EQ(WithTrailingSlash(c.Path, c.Empty), c.Expected) << c.Path;
  }
}

TEST(RandomString, LengthAlphabetAndSpread) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::set<char> seen;
  for (int length : {1, 9, 22, 300}) {
    std::string text = RandomString(length);
    ASSERT_EQ(text.size(), static_cast<size_t>(length));
    for (char c : text) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << c;
      seen.insert(c);
    }
  }
  // 332 draws from 62 characters: all but a handful should turn up.
  EXPECT_GT(seen.size(), 50u);
  EXPECT_NE(RandomString(22), RandomString(22));
}

// Random bytes are drawn ahead; a forked child must not hand out the ones
// its parent will.
TEST(RandomString, ForkedChildDrawsOtherText) {
  RandomString(1);  // the parent now holds bytes drawn ahead
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string text = RandomString(32);
    const bool written = ::write(pipeEnds[1], text.data(), text.size()) == 32;
    ::_exit(written ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  char childText[32];
  ASSERT_EQ(::read(pipeEnds[0], childText, sizeof childText), 32);
  ::close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the child inherited the parent's bytes drawn ahead, its 32 characters would equal the
  // parent's next 32.
  EXPECT_NE(std::string(childText, sizeof childText), RandomString(32));
}

// The standard MD5 digests of the empty text and of "abc".
TEST(Md5Hex, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace tesk
