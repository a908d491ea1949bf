#include "util/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "util/appendfile.h"
#include "util/fileio.h"

namespace tesk {

namespace {

// The command line as given to main; read on every call for the debug echo.
std::atomic<int> gArgc{0};
std::atomic<char**> gArgv{nullptr};

bool DebugEchoOn() {
  // argv[0] is the program; the second argument is argv[2].
  if (gArgc.load() < 3) return false;
  const std::string_view second = gArgv.load()[2];
  return second == "-d" || second == "-debug";
}

void EchoMessage(const std::string& message) {
  std::string line = message + '\n';
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    throw PosixError("stdout", errno ? errno : EIO);
  }
}

// The local time of now to the second. Each thread keeps the text of the
// second it formatted last, since records come many to a second.
std::string_view LocalTimeStamp() {
  thread_local std::time_t formatted = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm local{};
    localtime_r(&now, &local);
    length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    formatted = now;
  }
  return std::string_view(text, length);
}

// The log file. Set once at the start and never destroyed: records may
// still be written while statics are torn down at exit, and a writer may
// still hold the file that SetLogFile replaced.
std::atomic<TAppendFile*> gLogFile{nullptr};

TAppendFile& LogFile() {
  TAppendFile* file = gLogFile.load();
  if (file != nullptr) return *file;
  auto* fresh = new TAppendFile(std::string(kLogDirectory) + kLogFileName);
  if (gLogFile.compare_exchange_strong(file, fresh)) return *fresh;
  delete fresh;  // another thread made it first
  return *file;
}

void AppendRecord(const std::string& record) { LogFile().Append(record); }

void WriteRecord(const std::string& logType, const std::string& section,
                 const std::string& message) {
  std::string record = FormatLogRecord(LocalTimeStamp(), logType, section, message);
  record += '\n';
  AppendRecord(record);
}

}  // namespace

void SetLogFile(const std::string& path) {
  // The file replaced is left open for writers that still hold it.
  gLogFile.store(new TAppendFile(path));
}

void SetLogCommandLine(int argc, char** argv) {
  gArgv.store(argv);
  gArgc.store(argc);
}

std::string FormatLogRecord(std::string_view timeStamp, std::string_view logType,
                            std::string_view section, std::string_view message) {
  constexpr std::string_view kVersion = "Tesk v1.0\t";
  std::string record;
  // Room for the line feed that the log adds.
  record.reserve(kVersion.size() + timeStamp.size() + logType.size() + section.size() +
                 message.size() + 4);
  record.append(kVersion).append(timeStamp).append(1, '\t').append(logType).append(1, '\t');
  record.append(section).append(1, '\t').append(message);
  return record;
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
