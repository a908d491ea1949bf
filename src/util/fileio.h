// RAII wrappers for file descriptors and the errno-to-exception conversion
// used everywhere.
//
// Thread safety: a TFile belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace tesk {

// A system_error for errno with a context text ("open /x/y").
std::system_error PosixError(const std::string& context, int errorNumber);

// An open file descriptor, closed on destruction.
class TFile {
 public:
  TFile() = default;
  explicit TFile(int fd) : fd_(fd) {}
  TFile(TFile&& other) noexcept : fd_(other.Release()) {}
  TFile& operator=(TFile&& other) noexcept;
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  ~TFile() { Close(); }

  // Opens path read-only (no lock). Throws PosixError on failure.
  static TFile OpenForReading(const std::string& path);

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // The size of the open file (fstat). Throws on failure.
  uint64_t Size() const;
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

 private:
  int fd_ = -1;
};

// Whether path names an existing regular file (symbolic links followed).
bool IsRegularFile(const std::string& path);

// Writes all of data to fd, retrying on EINTR and short writes. Throws.
void WriteAll(int fd, const char* data, size_t size);

}  // namespace tesk
