// Small static files in memory (see smallfilecache.h).
#include "http/smallfilecache.h"

#include <utility>

namespace tesk {

namespace {

// Compares nanoseconds as well as seconds, so two writes within the same second still count as
// different versions.
bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool TSmallFileCache::SameVersion(const TEntry& entry, const struct stat& info) {
  // Device and inode catch a file replaced under the same name; size and both times catch one
  // rewritten in place. Any mismatch makes Find miss.
  return entry.Device == info.st_dev && entry.Inode == info.st_ino && entry.Size == info.st_size &&
         SameTime(entry.Modified, info.st_mtim) && SameTime(entry.Changed, info.st_ctim);
}

TSmallFileCache::TBytes TSmallFileCache::Find(const std::string& path,
                                              const struct stat& info) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(path);
  // A stale entry is not removed here; it stays until a Store for the same path replaces it.
  if (found == entries_.end() || !SameVersion(found->second, info)) return nullptr;
  return found->second.Bytes;
}

void TSmallFileCache::Store(const std::string& path, const struct stat& info, TBytes bytes,
                            time_t now) {
  // Refuses bytes whose count differs from the stat's size, such as a short read. With ctime at
  // 100 s and now at 101 s, IsSettled asks 100 <= 99 and refuses.
  if (maxEntries_ == 0 || !S_ISREG(info.st_mode) || info.st_size > maxFileBytes_ || !bytes ||
      static_cast<off_t>(bytes->size()) != info.st_size || !IsSettled(info, now)) {
    return;
  }
  TEntry entry{info.st_dev,  info.st_ino,  info.st_size,
               info.st_mtim, info.st_ctim, std::move(bytes)};
  std::lock_guard lock(mutex_);
  // When full and path is new, the first entry in the map's iteration order goes; replacing a kept
  // path evicts nothing.
  if (entries_.size() >= maxEntries_ && !entries_.contains(path)) entries_.erase(entries_.begin());
  entries_.insert_or_assign(path, std::move(entry));
}

}  // namespace tesk
