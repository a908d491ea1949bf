/*
 * Wraps descriptors in TFile and turns errno into std::system_error with a context text. The open,
 * fstat and write helpers throw that error.
 */
#include "util/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tesk {

std::system_error PosixError(const std::string& context, int errorNumber) {
  return std::system_error(errorNumber, std::generic_category(), context);
}

TFile& TFile::operator=(TFile&& other) noexcept {
  // Without the self-move guard, Close would shut the descriptor first and Release would then hand
  // back -1, losing it.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

TFile TFile::OpenForReading(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK: a FIFO swapped in for a file must not block the caller.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw PosixError("open " + path, errno);
  return TFile(fd);
}

uint64_t TFile::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw PosixError("fstat", errno);
  return static_cast<uint64_t>(st.st_size);
}

void TFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Resetting to -1 keeps the destructor from closing a number the system may since have given
    // to another file.
    fd_ = -1;
  }
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw PosixError("write", errno);
    }
    data += written;
    // A short write advances past what went out; 10 bytes with 4 written leaves 6 for the next
    // write.
    size -= static_cast<size_t>(written);
  }
}

}  // namespace tesk
