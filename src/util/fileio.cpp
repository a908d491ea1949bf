#include "util/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tesk {

std::system_error PosixError(const std::string& Context, int Errno) {
  return std::system_error(Errno, std::generic_category(), Context);
}

TFile& TFile::operator=(TFile&& Other) noexcept {
  if (this != &Other) {
    Close();
    FFd = Other.Release();
  }
  return *this;
}

TFile TFile::OpenForReading(const std::string& Path) {
  int fd;
  do {
    // O_NONBLOCK: a FIFO swapped in for a file must not block the caller.
    fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw PosixError("open " + Path, errno);
  return TFile(fd);
}

uint64_t TFile::Size() const {
  struct stat st;
  if (::fstat(FFd, &st) != 0) throw PosixError("fstat", errno);
  return static_cast<uint64_t>(st.st_size);
}

void TFile::Close() {
  if (FFd >= 0) {
    ::close(FFd);
    FFd = -1;
  }
}

bool IsRegularFile(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void WriteAll(int Fd, const char* Data, size_t Size) {
  while (Size > 0) {
    ssize_t written = ::write(Fd, Data, Size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw PosixError("write", errno);
    }
    Data += written;
    Size -= static_cast<size_t>(written);
  }
}

}  // namespace tesk
