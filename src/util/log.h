// The one log call of the service: appends a record to the log file,
// /var/log/tesk.log unless the configuration names another.
//
// Thread safety: callable from any thread at any time. Each record is written
// with a single write() on a descriptor opened with O_APPEND, so records from
// concurrent callers never interleave. The descriptor stays open between
// records for as long as the path still names its file; once rotation
// renames or removes the file, the next record opens (creates) it anew (see
// appendfile.h). A fork shares the descriptor with the child.
#pragma once

#include <string>
#include <string_view>

namespace tesk {

// The default log file and its directory.
inline constexpr const char* kLogDirectory = "/var/log/";
inline constexpr const char* kLogFileName = "tesk.log";

// Sends the records from now on to path ("-": standard output) instead of
// the default file. Meant for the start, before requests are served; a
// record already on its way still goes to the former file.
void SetLogFile(const std::string& path);

// Remembers the command line so that WriteLog can apply the debug echo rule
// (second argument exactly "-d" or "-debug"). Call once from main.
void SetLogCommandLine(int argc, char** argv);

// Appends "Tesk v1.0<TAB>yyyy-mm-dd hh:nn:ss<TAB>logType<TAB>section<TAB>message\n"
// to the log file, creating its directory when missing. With the debug echo on, the
// message alone is also printed on standard output. A failed attempt is retried
// once; when the retry fails too, throws std::system_error.
void WriteLog(const std::string& logType, const std::string& section, const std::string& message);

// WriteLog for work that must go on without its record, such as serving a
// request or loading routes: a record that cannot be written (the log's
// file system full or read-only) is dropped, so that a broken log never
// costs a client its answer. Returns whether the record was written.
bool TryWriteLog(const std::string& logType, const std::string& section,
                 const std::string& message) noexcept;

// The record text without the trailing line feed, for a given local time stamp.
std::string FormatLogRecord(std::string_view timeStamp, std::string_view logType,
                            std::string_view section, std::string_view message);

}  // namespace tesk
