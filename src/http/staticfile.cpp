// Serving a file from disk as the whole answer: the headers come from the
// opened file, the body is handed to the connection as a stream.
#include "http/staticfile.h"

#include <sys/stat.h>

#include <cerrno>

#include <optional>

#include "http/mimetypes.h"
#include "util/log.h"

namespace tesk {
namespace {

constexpr const char* kLongCache = "public, max-age=31536000";

// The size of the opened file. Anything but a regular file (a directory, a
// device) is refused here, so that nothing has been sent when it fails.
uint64_t RegularFileSize(const TFile& file, const std::string& fileName) {
  struct stat info;
  if (fstat(file.Fd(), &info) != 0) throw PosixError("stat " + fileName, errno);
  if (S_ISDIR(info.st_mode)) throw PosixError("open " + fileName, EISDIR);
  if (!S_ISREG(info.st_mode)) throw PosixError("open " + fileName, EINVAL);
  return static_cast<uint64_t>(info.st_size);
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

}  // namespace

std::string FileExtension(std::string_view fileName) {
  size_t segmentStart = fileName.find_last_of("/\\");
  segmentStart = segmentStart == std::string_view::npos ? 0 : segmentStart + 1;
  std::string_view segment = fileName.substr(segmentStart);
  size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(segment.substr(dot + 1));
}

namespace {

// Sends the opened file of size bytes as the whole answer body.
void SendOpenedFile(const TFile& file, uint64_t size, const std::string& fileName,
                    THTTPResponse& response, bool longCache) {
  response.ContentType = std::string(GetMimeType(FileExtension(fileName)));
  if (longCache) response.CacheControl = kLongCache;
  response.SetContentStream(&file, size);
  TStreamDetach detach(response);
  response.Send();
}

}  // namespace

void ServeFile(const std::string& fileName, THTTPResponse& response, bool longCache) {
  // Declared before the detach guard, so the response lets go of the file
  // before the file is closed.
  TFile file = TFile::OpenForReading(fileName);
  uint64_t size = RegularFileSize(file, fileName);
  SendOpenedFile(file, size, fileName, response, longCache);
}

void ServeNotFoundPage(const std::string& fileName, THTTPResponse& response) {
  std::optional<TFile> file;
  uint64_t size = 0;
  try {
    file.emplace(TFile::OpenForReading(fileName));
    size = RegularFileSize(*file, fileName);
  } catch (const std::exception& error) {
    TryWriteLog("Error", "Request", std::string("404 page error: ") + error.what());
    return;
  }
  SendOpenedFile(*file, size, fileName, response, false);
}

}  // namespace tesk
