#include "util/log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include "util/fileio.h"

namespace tesk {

namespace {

// The command line as given to main; read on every call for the debug echo.
std::atomic<int> gArgc{0};
std::atomic<char**> gArgv{nullptr};

bool DebugEchoOn() {
  // argv[0] is the program; the second argument is argv[2].
  if (gArgc.load() < 3) return false;
  std::string second = gArgv.load()[2];
  return second == "-d" || second == "-debug";
}

void EchoMessage(const std::string& message) {
  std::string line = message + '\n';
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    throw PosixError("stdout", errno ? errno : EIO);
  }
}

std::string LocalTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Back-trace lines for the "error" and "crit" log types while an exception is
// being handled; empty otherwise.
std::string BackTrace(const std::string& logType) {
  if ((logType != "error" && logType != "crit") || !std::current_exception()) return "";
  void* frames[64];
  int count = ::backtrace(frames, 64);
  std::string lines;
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) lines += std::string(symbols[i]) + '\n';
    std::free(symbols);
  }
  return lines;
}

int OpenLogFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Moves fd to a number above the standard descriptors. Daemonising points
// descriptors 0, 1 and 2 at /dev/null; a log kept open on one of them (when
// the service was started with them closed) would go on writing there.
int AboveStandardDescriptors(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// Opens the log file for appending; creates the file when it is missing, and
// its directory as well when that is missing. The directory is looked at only
// after a failed open.
TFile OpenLog(const std::string& path) {
  int fd = OpenLogFile(path);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ignored;
    std::filesystem::create_directories(kLogDirectory, ignored);
    fd = OpenLogFile(path);
  }
  if (fd >= 0) fd = AboveStandardDescriptors(fd);
  if (fd < 0) throw PosixError("open " + path, errno);
  return TFile(fd);
}

// The log file, kept open from one record to the next. Before each record
// the path is looked up again, and when it no longer names the file the
// descriptor was opened on (rotation renamed or removed it, or /var/log is
// another mount now) the file is opened anew, so that no record goes to a
// file that has left the path, except one that was already on its way.
// While the descriptor is open its inode cannot be freed, so a new file at
// the path never has the kept device and inode numbers.
//
// Thread safety: Append runs on any number of threads at once. A writer
// holds its descriptor through a shared_ptr, so a concurrent reopen never
// closes a descriptor that is being written.
class TLogFile {
 public:
  void Append(const std::string& record) {
    const std::shared_ptr<const TFile> file = Current();
    try {
      // One write per record: with O_APPEND the kernel appends it whole, so
      // records of concurrent callers never interleave.
      WriteAll(file->Fd(), record.data(), record.size());
    } catch (...) {
      Forget(file);  // the retry opens the file anew
      throw;
    }
  }

 private:
  std::shared_ptr<const TFile> Current() {
    struct stat named {};
    const bool exists = ::stat(path_.c_str(), &named) == 0;
    std::lock_guard lock(mutex_);
    if (file_ && exists && named.st_dev == device_ && named.st_ino == inode_) return file_;
    file_.reset();
    auto file = std::make_shared<const TFile>(OpenLog(path_));
    struct stat opened {};
    if (::fstat(file->Fd(), &opened) != 0) throw PosixError("fstat " + path_, errno);
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    file_ = file;
    return file;
  }

  void Forget(const std::shared_ptr<const TFile>& file) {
    std::lock_guard lock(mutex_);
    if (file_ == file) file_.reset();
  }

  const std::string path_ = std::string(kLogDirectory) + kLogFileName;
  std::mutex mutex_;
  std::shared_ptr<const TFile> file_;  // GUARDED_BY(mutex_)
  dev_t device_ = 0;                   // GUARDED_BY(mutex_)
  ino_t inode_ = 0;                    // GUARDED_BY(mutex_)
};

void AppendRecord(const std::string& record) {
  // Never destroyed: records may still be written while statics are torn
  // down at exit.
  static TLogFile* const log = new TLogFile;
  log->Append(record);
}

void WriteRecord(const std::string& logType, const std::string& section,
                 const std::string& message) {
  AppendRecord(FormatLogRecord(LocalTimeStamp(), logType, section, message) + '\n' +
               BackTrace(logType));
}

}  // namespace

void SetLogCommandLine(int argc, char** argv) {
  gArgv.store(argv);
  gArgc.store(argc);
}

std::string FormatLogRecord(const std::string& timeStamp, const std::string& logType,
                            const std::string& section, const std::string& message) {
  return "Tesk v1.0\t" + timeStamp + '\t' + logType + '\t' + section + '\t' + message;
}

void WriteLog(const std::string& logType, const std::string& section, const std::string& message) {
  try {
    if (DebugEchoOn()) EchoMessage(message);
    WriteRecord(logType, section, message);
  } catch (...) {
    // One more attempt, without the echo, with a fresh time stamp; its
    // failure goes to the caller.
    WriteRecord(logType, section, message);
  }
}

bool TryWriteLog(const std::string& logType, const std::string& section,
                 const std::string& message) noexcept {
  try {
    WriteLog(logType, section, message);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tesk
