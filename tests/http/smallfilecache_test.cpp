/*
 * Checks TSmallFileCache, which keeps a file's bytes under its path together with the stat they
 * were read with. Each test stores a shared string with a stat from SettledInfo and the fixed
 * clock value kNow. It then calls Find with that stat, either unchanged or altered in one field; a
 * hit returns the stored bytes and a miss returns nullptr. Whether Store keeps anything depends on
 * the file type, on its size against the bytes and the cache's limit, and on how long before the
 * given time the stat's change time lies.
 */
#include "http/smallfilecache.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace tesk {
namespace {

// The clock value handed to Store; SettledInfo's times lie 60 seconds before it, old enough to
// pass the settled check.
constexpr time_t kNow = 1700000100;

// A settled 5-byte regular file's stat.
struct stat SettledInfo() {
  struct stat info {};
  info.st_mode = S_IFREG | 0644;
  info.st_dev = 1;
  info.st_ino = 42;
  // Five bytes, the length of "body{"; the "read short" case shows Store refuses bytes whose
  // length differs from this size.
  info.st_size = 5;
  // Modification and change times get different nanoseconds, so a case can alter either one alone.
  info.st_mtim = {kNow - 60, 1};
  info.st_ctim = {kNow - 60, 2};
  return info;
}

// Wraps text in the shared const string type the cache stores and returns.
TSmallFileCache::TBytes Bytes(const std::string& text) {
  return std::make_shared<const std::string>(text);
}

struct TVersionCase {
  const char* Name;
  // Alters a fresh copy of SettledInfo to make one variant of the stat.
  std::function<void(struct stat&)> Change;
};

// A kept version is found only while every part of the stat that a change
// of the file moves is unchanged.
TEST(SmallFileCacheTest, FindsOnlyTheVersionKept) {
  const TVersionCase cases[] = {
      {"same version", [](struct stat&) {}},
      {"other device", [](struct stat& info) { ++info.st_dev; }},
      {"replaced (other inode)", [](struct stat& info) { ++info.st_ino; }},
      {"other size", [](struct stat& info) { ++info.st_size; }},
      {"modified", [](struct stat& info) { ++info.st_mtim.tv_nsec; }},
      {"changed in place, same times", [](struct stat& info) { ++info.st_ctim.tv_nsec; }},
  };
  TSmallFileCache cache(8);
  cache.Store("/p/a.css", SettledInfo(), Bytes("body{"), kNow);
  for (const TVersionCase& versionCase : cases) {
    SCOPED_TRACE(versionCase.Name);
    struct stat info = SettledInfo();
    versionCase.Change(info);
    const TSmallFileCache::TBytes found = cache.Find("/p/a.css", info);
    // Only the untouched stat may hit; each single-field change must miss.
    if (std::string(versionCase.Name) == "same version") {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, "body{");
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
  EXPECT_EQ(cache.Find("/p/b.css", SettledInfo()), nullptr) << "another name";
}

// Only a small, whole, settled regular file is kept.
TEST(SmallFileCacheTest, KeepsOnlySettledWholeSmallFiles) {
  const TVersionCase cases[] = {
      {"changed just now",
       [](struct stat& info) {
         // Puts the last change one second inside the settled window, so the file may still be
         // being written.
         info.st_ctim.tv_sec = kNow - TSmallFileCache::kSettledSeconds + 1;
       }},
      {"changed after the read", [](struct stat& info) { info.st_ctim.tv_sec = kNow + 1; }},
      {"read short", [](struct stat& info) { info.st_size = 6; }},
      {"too large", [](struct stat& info) { info.st_size = TSmallFileCache::kMaxFileBytes + 1; }},
      {"not a regular file", [](struct stat& info) { info.st_mode = S_IFIFO | 0644; }},
  };
  for (const TVersionCase& versionCase : cases) {
    SCOPED_TRACE(versionCase.Name);
    // A fresh cache per case, so an entry from an earlier case cannot answer this Find.
    TSmallFileCache cache(8);
    struct stat info = SettledInfo();
    versionCase.Change(info);
    cache.Store("/p/a.css", info, Bytes("body{"), kNow);
    EXPECT_EQ(cache.Find("/p/a.css", info), nullptr);
  }
  // The second argument lowers the size limit; the 5-byte file exceeds it and is not kept.
  TSmallFileCache smaller(8, 4);  // made for files of 4 bytes at most
  smaller.Store("/p/a.css", SettledInfo(), Bytes("body{"), kNow);
  EXPECT_EQ(smaller.Find("/p/a.css", SettledInfo()), nullptr);
}

TEST(SmallFileCacheTest, HoldsAtMostItsEntriesAndKeepsTheNewest) {
  TSmallFileCache cache(2);
  for (const char* path : {"/p/1", "/p/2", "/p/3"}) {
    // path[3] is the digit after "/p/", so "/p/3" stores "33333", five bytes to match st_size.
    cache.Store(path, SettledInfo(), Bytes(std::string(5, path[3])), kNow);
  }
  int kept = 0;
  for (const char* path : {"/p/1", "/p/2", "/p/3"})
    kept += cache.Find(path, SettledInfo()) != nullptr;
  EXPECT_EQ(kept, 2);
  ASSERT_NE(cache.Find("/p/3", SettledInfo()), nullptr);
  EXPECT_EQ(*cache.Find("/p/3", SettledInfo()), "33333");
  // A new version of a kept name takes that name's place.
  struct stat next = SettledInfo();
  // Another inode makes a new version of the same name.
  ++next.st_ino;
  cache.Store("/p/3", next, Bytes("new 3"), kNow);
  EXPECT_EQ(*cache.Find("/p/3", next), "new 3");
  // The old stat no longer hits, so the name holds only its newest version.
  EXPECT_EQ(cache.Find("/p/3", SettledInfo()), nullptr);
}

}  // namespace
}  // namespace tesk
