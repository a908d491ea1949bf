// Serving a file from disk as the answer: the headers come from the opened
// file, the body is handed to the connection as a stream. Validators and
// ranges are all taken from the one opened file, so an answer never mixes
// two versions of a file that is replaced meanwhile.
#include "http/staticfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>

#include "http/mimetypes.h"
#include "http/smallfilecache.h"
#include "util/log.h"
#include "util/textutil.h"

namespace tesk {
namespace {

// Small files kept in memory, at most this many.
constexpr size_t kKeptSmallFiles = 256;

TSmallFileCache& SmallFiles() {
  static TSmallFileCache cache(kKeptSmallFiles);
  return cache;
}

// The opened file and what its validators are made of. A small file is read
// whole when it is opened: Bytes then holds it, and File is closed.
struct TOpenedFile {
  TFile File;
  TSmallFileCache::TBytes Bytes;
  uint64_t Size = 0;
  int64_t ModifiedSeconds = 0;
  std::string ETag;  // quoted, strong
};

// Inode, size and modification time in nanoseconds, in hexadecimal: a file
// replaced or rewritten gets another tag even within the same second.
std::string EntityTag(const struct stat& info) {
  const uint64_t nanoseconds = static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                               static_cast<uint64_t>(info.st_mtim.tv_nsec);
  const uint64_t parts[] = {static_cast<uint64_t>(info.st_ino), static_cast<uint64_t>(info.st_size),
                            nanoseconds};
  char text[80];
  char* end = text;
  *end++ = '"';
  for (uint64_t part : parts) {
    if (end != text + 1) *end++ = '-';
    end = std::to_chars(end, text + sizeof text, part, 16).ptr;
  }
  *end++ = '"';
  return std::string(text, end);
}

void RequireRegularFile(const struct stat& info, const std::string& fileName) {
  if (S_ISDIR(info.st_mode)) throw PosixError("open " + fileName, EISDIR);
  if (!S_ISREG(info.st_mode)) throw PosixError("open " + fileName, EINVAL);
}

TOpenedFile DescribeVersion(const struct stat& info) {
  TOpenedFile opened;
  opened.Size = static_cast<uint64_t>(info.st_size);
  opened.ModifiedSeconds = static_cast<int64_t>(info.st_mtim.tv_sec);
  opened.ETag = EntityTag(info);
  return opened;
}

// The small file's bytes as they are kept, when info (a stat of its name)
// shows the version kept: then the file need not be opened at all.
std::optional<TOpenedFile> FindKeptVersion(const std::string& fileName, const struct stat& info) {
  if (!S_ISREG(info.st_mode) || info.st_size > TSmallFileCache::kMaxFileBytes) {
    return std::nullopt;
  }
  TSmallFileCache::TBytes bytes = SmallFiles().Find(fileName, info);
  if (!bytes) return std::nullopt;
  TOpenedFile opened = DescribeVersion(info);
  opened.Bytes = std::move(bytes);
  return opened;
}

// Reads the opened small file whole and keeps it when it is settled; a file
// that changes while it is read stays open and goes out as a stream.
void ReadSmallFile(TOpenedFile& opened, const struct stat& info, const std::string& fileName) {
  std::string bytes(opened.Size, '\0');
  const ssize_t got = ::pread(opened.File.Fd(), bytes.data(), bytes.size(), 0);
  if (got < 0) throw PosixError("read " + fileName, errno);
  if (static_cast<uint64_t>(got) != opened.Size) return;
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  SmallFiles().Store(fileName, info, shared, std::time(nullptr));
  opened.Bytes = std::move(shared);
  opened.File.Close();
}

// Opens fileName. Anything but a regular file (a directory, a device) is
// refused here, so that nothing has been sent when it fails.
TOpenedFile OpenRegularFile(const std::string& fileName) {
  TFile file = TFile::OpenForReading(fileName);
  struct stat info;
  if (fstat(file.Fd(), &info) != 0) throw PosixError("stat " + fileName, errno);
  RequireRegularFile(info, fileName);
  TOpenedFile opened = DescribeVersion(info);
  opened.File = std::move(file);
  if (info.st_size <= TSmallFileCache::kMaxFileBytes) ReadSmallFile(opened, info, fileName);
  return opened;
}

// As OpenRegularFile, but takes the version kept in memory when info (a
// stat of the name, or null when it failed) shows it.
TOpenedFile OpenVersion(const std::string& fileName, const struct stat* info) {
  if (info) {
    if (std::optional<TOpenedFile> kept = FindKeptVersion(fileName, *info)) return std::move(*kept);
  }
  return OpenRegularFile(fileName);
}

TOpenedFile OpenCurrentVersion(const std::string& fileName) {
  struct stat info;
  return OpenVersion(fileName, ::stat(fileName.c_str(), &info) == 0 ? &info : nullptr);
}

// Points the response away from the file when the file goes out of scope, so
// that the response never keeps a pointer to a closed file.
class TStreamDetach {
 public:
  explicit TStreamDetach(THTTPResponse& response) : response_(response) {}
  TStreamDetach(const TStreamDetach&) = delete;
  TStreamDetach& operator=(const TStreamDetach&) = delete;
  ~TStreamDetach() { response_.SetContentStream(nullptr, 0); }

 private:
  THTTPResponse& response_;
};

// Sends length bytes of the opened file from first on as the answer body.
void SendOpenedFile(const TOpenedFile& opened, const std::string& fileName, THTTPResponse& response,
                    uint64_t first, uint64_t length) {
  response.ContentType = std::string(GetMimeType(FileExtension(fileName)));
  if (opened.Bytes) {
    response.SetContentBytes(std::string_view(*opened.Bytes).substr(first, length));
    return response.Send();
  }
  response.SetContentStream(&opened.File, length, first);
  TStreamDetach detach(response);
  response.Send();
}

// If-None-Match compares weakly: "*" or any listed tag, "W/" or not.
bool TagListMatches(std::string_view list, const std::string& etag) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view tag = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

bool IsReadMethod(const THTTPRequest& request) {
  return request.Method == "GET" || request.Method == "HEAD";
}

// Whether the client's copy is the opened version. If-Modified-Since counts
// only without If-None-Match.
bool ClientCopyIsCurrent(const THTTPRequest& request, const TOpenedFile& opened) {
  if (!IsReadMethod(request)) return false;
  if (request.Headers.Has("If-None-Match")) {
    return TagListMatches(request.Header("If-None-Match"), opened.ETag);
  }
  if (!request.Headers.Has("If-Modified-Since")) return false;
  const std::optional<int64_t> since = ParseHttpDate(request.Header("If-Modified-Since"));
  return since && opened.ModifiedSeconds <= *since;
}

// Whether a Range applies: a GET whose If-Range, if any, names the opened
// version exactly (its tag, or its date as Last-Modified gave it).
bool RangeApplies(const THTTPRequest& request, const TOpenedFile& opened) {
  if (request.Method != "GET" || !request.Headers.Has("Range")) return false;
  if (!request.Headers.Has("If-Range")) return true;
  const std::string condition(TrimBlanks(request.Header("If-Range")));
  return condition == opened.ETag || condition == FormatHttpDate(opened.ModifiedSeconds);
}

std::optional<uint64_t> ParseDecimal(std::string_view digits) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

void SetStatus(THTTPResponse& response, int code) {
  response.Code = code;
  response.CodeText = ReasonPhrase(code);
}

void AnswerNotModified(THTTPResponse& response) {
  SetStatus(response, 304);
  response.ContentType = "";
  response.Send();
}

void AnswerUnsatisfiable(const TOpenedFile& opened, THTTPResponse& response) {
  SetStatus(response, 416);
  response.SetCustomHeader("Content-Range", "bytes */" + std::to_string(opened.Size));
  response.ContentType = "";
  response.SetContent("");
  response.Send();
}

void AnswerPart(const TOpenedFile& opened, const std::string& fileName, const TRangeChoice& part,
                THTTPResponse& response) {
  SetStatus(response, 206);
  response.SetCustomHeader("Content-Range", "bytes " + std::to_string(part.First) + "-" +
                                                std::to_string(part.First + part.Length - 1) + "/" +
                                                std::to_string(opened.Size));
  SendOpenedFile(opened, fileName, response, part.First, part.Length);
}

}  // namespace

std::string FileExtension(std::string_view fileName) {
  size_t segmentStart = fileName.find_last_of("/\\");
  segmentStart = segmentStart == std::string_view::npos ? 0 : segmentStart + 1;
  std::string_view segment = fileName.substr(segmentStart);
  size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(segment.substr(dot + 1));
}

TRangeChoice ChooseByteRange(std::string_view rangeHeader, uint64_t size) {
  using TKind = TRangeChoice::TKind;
  constexpr std::string_view kUnit = "bytes=";
  rangeHeader = TrimBlanks(rangeHeader);
  if (rangeHeader.size() < kUnit.size() ||
      !EqualsNoCase(rangeHeader.substr(0, kUnit.size()), kUnit)) {
    return {};
  }
  const std::string_view byteRange = TrimBlanks(rangeHeader.substr(kUnit.size()));
  const size_t dash = byteRange.find('-');
  if (byteRange.find(',') != std::string_view::npos || dash == std::string_view::npos) return {};
  const std::optional<uint64_t> first = ParseDecimal(byteRange.substr(0, dash));
  const std::optional<uint64_t> last = ParseDecimal(byteRange.substr(dash + 1));
  if (dash == 0) {  // "-n": the last n bytes
    if (!last) return {};
    if (*last == 0 || size == 0) return {TKind::Unsatisfiable};
    const uint64_t length = std::min(*last, size);
    return {TKind::Part, size - length, length};
  }
  if (!first || (dash + 1 < byteRange.size() && (!last || *last < *first))) return {};
  if (*first >= size) return {TKind::Unsatisfiable};
  const uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {TKind::Part, *first, end - *first + 1};
}

void ServeFile(const std::string& fileName, THTTPResponse& response) {
  // Declared before the detach guard, so the response lets go of the file
  // before the file is closed.
  const TOpenedFile opened = OpenCurrentVersion(fileName);
  SendOpenedFile(opened, fileName, response, 0, opened.Size);
}

namespace {

void AnswerStatic(const TOpenedFile& opened, const std::string& fileName,
                  const THTTPRequest& request, const std::string& cacheControl,
                  THTTPResponse& response) {
  response.CacheControl = cacheControl;
  response.SetCustomHeader("Last-Modified", FormatHttpDate(opened.ModifiedSeconds));
  response.SetCustomHeader("ETag", opened.ETag);
  if (ClientCopyIsCurrent(request, opened)) return AnswerNotModified(response);
  if (RangeApplies(request, opened)) {
    const TRangeChoice choice = ChooseByteRange(request.Header("Range"), opened.Size);
    if (choice.Kind == TRangeChoice::TKind::Unsatisfiable) {
      return AnswerUnsatisfiable(opened, response);
    }
    if (choice.Kind == TRangeChoice::TKind::Part) {
      return AnswerPart(opened, fileName, choice, response);
    }
  }
  SendOpenedFile(opened, fileName, response, 0, opened.Size);
}

}  // namespace

bool ServeStaticFile(const std::string& fileName, const THTTPRequest& request,
                     const std::string& cacheControl, THTTPResponse& response) {
  // One stat tells whether there is a file to serve and, for a small one,
  // whether the version kept in memory is current.
  struct stat info;
  if (::stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  AnswerStatic(OpenVersion(fileName, &info), fileName, request, cacheControl, response);
  return true;
}

void ServeNotFoundPage(const std::string& fileName, THTTPResponse& response) {
  std::optional<TOpenedFile> opened;
  try {
    opened.emplace(OpenCurrentVersion(fileName));
  } catch (const std::exception& error) {
    TryWriteLog("Error", "Request", std::string("404 page error: ") + error.what());
    return;
  }
  SendOpenedFile(*opened, fileName, response, 0, opened->Size);
}

}  // namespace tesk
