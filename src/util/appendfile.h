// TAppendFile: a text file that records are appended to, one write() each,
// and that follows rotation. The service log and the access log both write
// through one.
//
// The file is kept open from one record to the next. Before each record the
// path is looked up again, and when it no longer names the file the
// descriptor was opened on (rotation renamed or removed it, or its directory
// is another mount now) the file is opened anew, so that no record goes to a
// file that has left the path, except one that was already on its way. While
// the descriptor is open its inode cannot be freed, so a new file at the path
// never has the kept device and inode numbers. The path "-" names standard
// output, which is written as it is and never reopened.
//
// Ownership: owns its descriptor (close-on-exec, never 0, 1 or 2).
// Thread safety: Append runs on any number of threads at once. A writer holds
// its descriptor through a shared_ptr, so a concurrent reopen never closes a
// descriptor that is being written. Each record goes out in a single write()
// on a descriptor opened with O_APPEND, so records of concurrent callers
// never interleave.
#pragma once

#include <sys/types.h>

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
  explicit TAppendFile(std::string path) : path_(std::move(path)) {}
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;

  // Appends record whole. Throws std::system_error when the file cannot be
  // opened or written; the next call then opens it anew.
  void Append(const std::string& record);

 private:
  std::shared_ptr<const TFile> Current();
  void Forget(const std::shared_ptr<const TFile>& file);

  const std::string path_;
  std::mutex mutex_;
  std::shared_ptr<const TFile> file_;  // GUARDED_BY(mutex_)
  dev_t device_ = 0;                   // GUARDED_BY(mutex_)
  ino_t inode_ = 0;                    // GUARDED_BY(mutex_)
};

}  // namespace tesk
