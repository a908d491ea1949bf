// TAppendFile: a text file that records are appended to, one write() each,
// and that follows rotation. The service log and the access log both write
// through one.
//
// The file is kept open from one record to the next. An inotify watch on the
// open file tells when it was renamed, removed or replaced; only then is the
// path looked up again, and when it no longer names the file the descriptor
// was opened on, the file is opened anew, so that no record goes to a file
// that has left the path, except one that was already on its way. The kernel
// queues the watch's event before the rename or unlink returns, so the first
// record after one goes to the new file. While the descriptor is open its
// inode cannot be freed, so a new file at the path never has the kept device
// and inode numbers.
//
// Why a watch: looking the path up before every record costs a path walk,
// and a look at the file's times makes the kernel give the next write a
// fine-grained time stamp, an inode update per record. Where no watch can be
// had (no inotify instance left, no /proc) the path is looked up before every
// record all the same. A file system mounted over the file's directory after
// it was opened raises no event and is not followed. The path "-" names
// standard output, which is written as it is and never reopened.
//
// Ownership: owns its descriptor and its watch's (close-on-exec, never 0, 1
// or 2).
// Thread safety: Append runs on any number of threads at once. A writer holds
// its descriptor through a shared_ptr, so a concurrent reopen never closes a
// descriptor that is being written. Each record goes out in a single write()
// on a descriptor opened with O_APPEND, so records of concurrent callers
// never interleave.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "util/fileio.h"

namespace tesk {

class TAppendFile {
 public:
  // The path that stands for standard output.
  static constexpr const char* kStandardOutput = "-";

  // Nothing is opened yet: the first Append opens (creates) the file, and
  // its directory too when that is missing.
  explicit TAppendFile(std::string path);
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;

  // Appends record whole. Throws std::system_error when the file cannot be
  // opened or written; the next call then opens it anew.
  void Append(const std::string& record);

 private:
  std::shared_ptr<const TFile> Current();
  bool MayHaveLeftThePath();
  void Open();
  void Watch(const TFile& file);
  void Forget(const std::shared_ptr<const TFile>& file);

  const std::string path_;
  // The inotify instance; closed when none could be had.
  const TFile watch_;
  // Whether the open file is watched and the path was looked up once since
  // the watch was armed (which catches a move between the open and the
  // arming). Until then every record looks the path up.
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  std::shared_ptr<const TFile> file_;  // GUARDED_BY(mutex_)
  dev_t device_ = 0;                   // GUARDED_BY(mutex_)
  ino_t inode_ = 0;                    // GUARDED_BY(mutex_)
  int watchDescriptor_ = -1;           // GUARDED_BY(mutex_)
};

}  // namespace tesk
