// Small shared helpers: directory listing with a wildcard mask, whole-file
// text reading, secure random text and MD5 digests.
//
// Thread safety: every function is safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {

// Appends to list the full path (startDir immediately followed by the entry
// name, so startDir should end with "/") of every entry of startDir that is not
// a directory (symbolic links followed; a dangling link is listed) and whose
// name matches mask ("*" any run, "?" one character, case-sensitive, dot-files
// included), in directory order. list is not emptied first. A missing or unreadable directory adds
// nothing. Returns whether list holds at least one entry afterwards.
bool GetFiles(const std::string& startDir, std::vector<std::string>& list, const std::string& mask);

// Whether name matches the wildcard mask ("*" and "?"), case-sensitively.
bool MatchesMask(std::string_view name, std::string_view mask);

// Reads a whole text file and re-joins its lines (split at LF, CR LF or CR)
// with LF, with a LF after the last line. Throws std::runtime_error with the
// message: Unable to open file "<path>" when it cannot be read.
std::string ReadTextFile(const std::string& path);

// Calls visit with each line of text, split at LF, CR LF or CR. A final line
// break does not start another line; the empty text has no lines.
template <class TVisit>
void ForEachLine(std::string_view text, TVisit&& visit) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      visit(text.substr(start));
      return;
    }
    visit(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
}

// The lines of text, as ForEachLine finds them.
std::vector<std::string> SplitLines(std::string_view text);

// What an empty path stands for in WithTrailingSlash.
enum class TEmptyPath {
  StaysEmpty,  // no directory at all (the public directory, when unset)
  IsRoot,      // the root directory (the route and session directories)
};

// path as a directory text that file names are appended to: with "/"
// appended unless it already ends with "/" or "\" (the separator of
// configuration files written for other systems). An empty path stays empty
// or becomes "/", as empty says.
std::string WithTrailingSlash(std::string path, TEmptyPath empty = TEmptyPath::StaysEmpty);

// length characters drawn uniformly from "0-9a-zA-Z" with a cryptographically
// secure source (no modulo bias). REQUIRES: length >= 1.
std::string RandomString(int32_t length);

// The MD5 digest of data as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view data);

}  // namespace tesk
