// TSmallFileCache: the bytes of small, settled files kept in memory, so that
// reading one of them again costs one stat of its name instead of opening,
// reading and closing it.
//
// Called by the static file server (staticfile.cpp) and the session reader
// (sessionfile.cpp), which keep one each for the process. An entry is used
// only while a fresh stat of the name shows the very version it was read
// from: the same device, inode, size, modification and change times. A
// file changes its change time with every write, so a version is taken in
// only once its change time lies a while in the past: a write after that
// is seen, even one within the clock's tick.
// Thread safety: every member function may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tesk {

class TSmallFileCache {
 public:
  using TBytes = std::shared_ptr<const std::string>;

  // Files up to this size are kept, unless the cache is made for less.
  static constexpr off_t kMaxFileBytes = 16 * 1024;
  // How long a version must have stayed unchanged before it is kept.
  static constexpr time_t kSettledSeconds = 2;

  explicit TSmallFileCache(size_t maxEntries, off_t maxFileBytes = kMaxFileBytes)
      : maxEntries_(maxEntries), maxFileBytes_(maxFileBytes) {}

  // Whether the version info shows has stayed unchanged long enough at now
  // (Unix seconds) to be kept.
  static bool IsSettled(const struct stat& info, time_t now) {
    return info.st_ctim.tv_sec <= now - kSettledSeconds;
  }

  // The bytes kept for path when info (a stat of path) shows the version
  // they were read from; null otherwise.
  TBytes Find(const std::string& path, const struct stat& info) const;
  // Keeps bytes as the version of path that info (an fstat of the file they
  // were read from) shows, when it is small, whole and settled at now (Unix
  // seconds). When the cache is full, another entry goes.
  void Store(const std::string& path, const struct stat& info, TBytes bytes, time_t now);

 private:
  struct TEntry {
    dev_t Device;
    ino_t Inode;
    off_t Size;
    timespec Modified;
    timespec Changed;
    TBytes Bytes;
  };
  static bool SameVersion(const TEntry& entry, const struct stat& info);

  const size_t maxEntries_;
  const off_t maxFileBytes_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TEntry> entries_;  // GUARDED_BY(mutex_)
};

}  // namespace tesk
