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

void EchoMessage(const std::string& Message) {
  std::string line = Message + '\n';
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
std::string BackTrace(const std::string& LogType) {
  if ((LogType != "error" && LogType != "crit") || !std::current_exception()) return "";
  void* frames[64];
  int count = ::backtrace(frames, 64);
  std::string lines;
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) lines += std::string(symbols[i]) + '\n';
    std::free(symbols);
  }
  return lines;
}

int OpenLogFile(const std::string& Path) {
  return ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Opens the log file for appending; creates the file when it is missing, and
// its directory as well when that is missing. The directory is looked at only
// after a failed open, so that a record costs no more than its open, write
// and close.
TFile OpenLog(const std::string& Path) {
  int fd = OpenLogFile(Path);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ignored;
    std::filesystem::create_directories(kLogDirectory, ignored);
    fd = OpenLogFile(Path);
  }
  if (fd < 0) throw PosixError("open " + Path, errno);
  return TFile(fd);
}

void AppendRecord(const std::string& Record) {
  const std::string path = std::string(kLogDirectory) + kLogFileName;
  TFile file = OpenLog(path);
  // One write per record: with O_APPEND the kernel appends it whole, so
  // records of concurrent callers never interleave.
  WriteAll(file.Fd(), Record.data(), Record.size());
  if (::close(file.Release()) != 0) throw PosixError("close " + path, errno);
}

void WriteRecord(const std::string& LogType, const std::string& Section,
                 const std::string& Message) {
  AppendRecord(FormatLogRecord(LocalTimeStamp(), LogType, Section, Message) + '\n' +
               BackTrace(LogType));
}

}  // namespace

void SetLogCommandLine(int argc, char** argv) {
  gArgv.store(argv);
  gArgc.store(argc);
}

std::string FormatLogRecord(const std::string& TimeStamp, const std::string& LogType,
                            const std::string& Section, const std::string& Message) {
  return "Tesk v1.0\t" + TimeStamp + '\t' + LogType + '\t' + Section + '\t' + Message;
}

void WriteLog(const std::string& LogType, const std::string& Section, const std::string& Message) {
  try {
    if (DebugEchoOn()) EchoMessage(Message);
    WriteRecord(LogType, Section, Message);
  } catch (...) {
    // One more attempt, without the echo, with a fresh time stamp; its
    // failure goes to the caller.
    WriteRecord(LogType, Section, Message);
  }
}

bool TryWriteLog(const std::string& LogType, const std::string& Section,
                 const std::string& Message) noexcept {
  try {
    WriteLog(LogType, Section, Message);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tesk
