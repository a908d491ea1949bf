#include "http/filetemplate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/tempdir.h"

namespace tesk {
namespace {

using testing::ReadFileBytes;
using testing::TTempDir;

struct stat StatusOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class FileTemplateTest : public ::testing::Test {
 protected:
  TTempDir dir_;
  TFileTemplate files_;
};

// Links three names, two of one text: files of one text are names of one
// private file, another text gets a file of its own, and nothing but the
// names is ever seen in the directory.
void ExpectOneFilePerText(TFileTemplate::TLinkWay way) {
  TTempDir dir;
  TFileTemplate files(way);
  ASSERT_TRUE(files.CreateLinked(dir / "a", "one\n"));
  ASSERT_TRUE(files.CreateLinked(dir / "b", "one\n"));
  ASSERT_TRUE(files.CreateLinked(dir / "c", "two\n"));
  EXPECT_EQ(ReadFileBytes(dir / "a"), "one\n");
  EXPECT_EQ(ReadFileBytes(dir / "b"), "one\n");
  EXPECT_EQ(ReadFileBytes(dir / "c"), "two\n");
  EXPECT_EQ(StatusOf(dir / "a").st_ino, StatusOf(dir / "b").st_ino);
  EXPECT_EQ(StatusOf(dir / "b").st_nlink, 2u) << "the unnamed file has no name of its own";
  EXPECT_NE(StatusOf(dir / "c").st_ino, StatusOf(dir / "a").st_ino);
  EXPECT_EQ(StatusOf(dir / "c").st_mode & 0777, 0600u);
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"a", "b", "c"}));
}

// Both ways of linking: where linking by descriptor is refused (older
// kernels, without privilege), every link goes through /proc.
TEST_F(FileTemplateTest, FilesOfOneTextShareOneFile) {
  using TLinkWay = TFileTemplate::TLinkWay;
  for (const TLinkWay way : {TLinkWay::DescriptorFirst, TLinkWay::ThroughProc}) {
    SCOPED_TRACE(way == TLinkWay::ThroughProc ? "through /proc" : "by descriptor");
    ExpectOneFilePerText(way);
  }
}

// A name that is taken is left as it is, and the text is still linked for
// the next name.
TEST_F(FileTemplateTest, TakenNameIsLeftAlone) {
  dir_.Write("taken", "old\n");
  EXPECT_FALSE(files_.CreateLinked(dir_ / "taken", "new\n"));
  EXPECT_EQ(ReadFileBytes(dir_ / "taken"), "old\n");
  EXPECT_TRUE(files_.CreateLinked(dir_ / "free", "new\n"));
  EXPECT_EQ(ReadFileBytes(dir_ / "free"), "new\n");
}

// A text that failed is not tried again (the caller writes its files); the
// next text is.
TEST_F(FileTemplateTest, FailedTextIsNotTriedAgain) {
  const std::string later = dir_ / "later";
  EXPECT_FALSE(files_.CreateLinked(later + "/a", "one\n"));
  std::filesystem::create_directory(later);
  EXPECT_FALSE(files_.CreateLinked(later + "/b", "one\n"));
  EXPECT_TRUE(Names(later).empty());
  EXPECT_TRUE(files_.CreateLinked(later + "/c", "two\n"));
  EXPECT_EQ(ReadFileBytes(later + "/c"), "two\n");
}

// A file in a directory of another file system is linked there, to an
// unnamed file of that file system (/dev/shm is a tmpfs beside /tmp).
TEST_F(FileTemplateTest, AnotherFileSystemGetsItsOwnFile) {
  char pattern[] = "/dev/shm/tesk-test.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string other = pattern;
  ASSERT_TRUE(files_.CreateLinked(dir_ / "a", "one\n"));
  EXPECT_TRUE(files_.CreateLinked(other + "/a", "one\n"));
  EXPECT_EQ(ReadFileBytes(other + "/a"), "one\n");
  EXPECT_TRUE(files_.CreateLinked(dir_ / "b", "one\n"));
  std::filesystem::remove_all(other);
}

}  // namespace
}  // namespace tesk
