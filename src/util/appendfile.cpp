#include "util/appendfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tesk {

namespace {

int OpenForAppending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Moves fd to a number above the standard descriptors. Daemonising points
// descriptors 0, 1 and 2 at /dev/null; a file kept open on one of them (when
// the service was started with them closed) would go on writing there.
int AboveStandardDescriptors(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// Opens path for appending; creates the file when it is missing, and its
// directory as well when that is missing. The directory is looked at only
// after a failed open.
TFile OpenAppendable(const std::string& path) {
  int fd = OpenForAppending(path);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    fd = OpenForAppending(path);
  }
  if (fd >= 0) fd = AboveStandardDescriptors(fd);
  if (fd < 0) throw PosixError("open " + path, errno);
  return TFile(fd);
}

}  // namespace

void TAppendFile::Append(const std::string& record) {
  if (path_ == kStandardOutput) {
    WriteAll(STDOUT_FILENO, record.data(), record.size());
    return;
  }
  const std::shared_ptr<const TFile> file = Current();
  try {
    WriteAll(file->Fd(), record.data(), record.size());
  } catch (...) {
    Forget(file);  // a retry opens the file anew
    throw;
  }
}

std::shared_ptr<const TFile> TAppendFile::Current() {
  struct stat named {};
  const bool exists = ::stat(path_.c_str(), &named) == 0;
  std::lock_guard lock(mutex_);
  if (file_ && exists && named.st_dev == device_ && named.st_ino == inode_) return file_;
  file_.reset();
  auto file = std::make_shared<const TFile>(OpenAppendable(path_));
  struct stat opened {};
  if (::fstat(file->Fd(), &opened) != 0) throw PosixError("fstat " + path_, errno);
  device_ = opened.st_dev;
  inode_ = opened.st_ino;
  file_ = file;
  return file;
}

void TAppendFile::Forget(const std::shared_ptr<const TFile>& file) {
  std::lock_guard lock(mutex_);
  if (file_ == file) file_.reset();
}

}  // namespace tesk
