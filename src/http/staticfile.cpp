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
uint64_t RegularFileSize(const TFile& File, const std::string& FileName) {
  struct stat Info;
  if (fstat(File.Fd(), &Info) != 0) throw PosixError("stat " + FileName, errno);
  if (S_ISDIR(Info.st_mode)) throw PosixError("open " + FileName, EISDIR);
  if (!S_ISREG(Info.st_mode)) throw PosixError("open " + FileName, EINVAL);
  return static_cast<uint64_t>(Info.st_size);
}

// Points the response away from the file when the file goes out of scope, so
// that the response never keeps a pointer to a closed file.
class TStreamDetach {
 public:
  explicit TStreamDetach(THTTPResponse& Response) : FResponse(Response) {}
  TStreamDetach(const TStreamDetach&) = delete;
  TStreamDetach& operator=(const TStreamDetach&) = delete;
  ~TStreamDetach() { FResponse.SetContentStream(nullptr, 0); }

 private:
  THTTPResponse& FResponse;
};

}  // namespace

std::string FileExtension(std::string_view FileName) {
  size_t SegmentStart = FileName.find_last_of("/\\");
  SegmentStart = SegmentStart == std::string_view::npos ? 0 : SegmentStart + 1;
  std::string_view Segment = FileName.substr(SegmentStart);
  size_t Dot = Segment.rfind('.');
  if (Dot == std::string_view::npos || Dot == 0) return {};
  return std::string(Segment.substr(Dot + 1));
}

namespace {

// Sends the opened File of Size bytes as the whole answer body.
void SendOpenedFile(const TFile& File, uint64_t Size, const std::string& FileName,
                    THTTPResponse& Response, bool LongCache) {
  Response.ContentType = std::string(GetMimeType(FileExtension(FileName)));
  if (LongCache) Response.CacheControl = kLongCache;
  Response.SetContentStream(&File, Size);
  TStreamDetach Detach(Response);
  Response.Send();
}

}  // namespace

void ServeFile(const std::string& FileName, THTTPResponse& Response, bool LongCache) {
  // Declared before the detach guard, so the response lets go of the file
  // before the file is closed.
  TFile File = TFile::OpenForReading(FileName);
  uint64_t Size = RegularFileSize(File, FileName);
  SendOpenedFile(File, Size, FileName, Response, LongCache);
}

void ServeNotFoundPage(const std::string& FileName, THTTPResponse& Response) {
  std::optional<TFile> file;
  uint64_t size = 0;
  try {
    file.emplace(TFile::OpenForReading(FileName));
    size = RegularFileSize(*file, FileName);
  } catch (const std::exception& error) {
    TryWriteLog("Error", "Request", std::string("404 page error: ") + error.what());
    return;
  }
  SendOpenedFile(*file, size, FileName, Response, false);
}

}  // namespace tesk
