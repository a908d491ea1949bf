#include "util/appendfile.h"

#include <fcntl.h>
#include <sys/inotify.h>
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

// What happens to a file that leaves its path: a rename moves it, and an
// unlink, or a rename of another file over it, changes its link count.
constexpr uint32_t kLeavingEvents = IN_MOVE_SELF | IN_ATTRIB;

// A non-blocking inotify instance, or a closed TFile when none can be had.
TFile OpenWatch(const std::string& path) {
  if (path == TAppendFile::kStandardOutput) return TFile();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  return TFile(fd >= 0 ? AboveStandardDescriptors(fd) : -1);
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

TAppendFile::TAppendFile(std::string path) : path_(std::move(path)), watch_(OpenWatch(path_)) {}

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
  if (!MayHaveLeftThePath()) {
    std::lock_guard lock(mutex_);
    if (file_) return file_;
  }
  struct stat named {};
  const bool exists = ::stat(path_.c_str(), &named) == 0;
  std::lock_guard lock(mutex_);
  if (file_ && exists && named.st_dev == device_ && named.st_ino == inode_) {
    armed_ = watchDescriptor_ >= 0;
    return file_;
  }
  file_.reset();
  Open();
  return file_;
}

// Whether the path must be looked up: the watch saw the file leave it, or
// there is no armed watch to ask. Reading the events also clears them.
bool TAppendFile::MayHaveLeftThePath() {
  if (!armed_.load(std::memory_order_relaxed)) return true;
  alignas(inotify_event) char events[1024];
  const ssize_t got = ::read(watch_.Fd(), events, sizeof events);
  return got >= 0 || errno != EAGAIN;
}

void TAppendFile::Open() {
  auto file = std::make_shared<const TFile>(OpenAppendable(path_));
  struct stat opened {};
  if (::fstat(file->Fd(), &opened) != 0) throw PosixError("fstat " + path_, errno);
  device_ = opened.st_dev;
  inode_ = opened.st_ino;
  Watch(*file);
  file_ = file;
}

// Moves the watch to file, which was just opened. It is named through its
// descriptor, so that the watch is on the very file opened even when the
// path has moved on meanwhile; the next record looks the path up once more
// for that.
void TAppendFile::Watch(const TFile& file) {
  armed_ = false;
  if (!watch_.IsOpen()) return;
  if (watchDescriptor_ >= 0) ::inotify_rm_watch(watch_.Fd(), watchDescriptor_);
  const std::string self = "/proc/self/fd/" + std::to_string(file.Fd());
  watchDescriptor_ = ::inotify_add_watch(watch_.Fd(), self.c_str(), kLeavingEvents);
}

void TAppendFile::Forget(const std::shared_ptr<const TFile>& file) {
  std::lock_guard lock(mutex_);
  if (file_ == file) file_.reset();
}

}  // namespace tesk
