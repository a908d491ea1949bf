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
std::system_error PosixError(const std::string& Context, int Errno);

// An open file descriptor, closed on destruction.
class TFile {
 public:
  TFile() = default;
  explicit TFile(int Fd) : FFd(Fd) {}
  TFile(TFile&& Other) noexcept : FFd(Other.Release()) {}
  TFile& operator=(TFile&& Other) noexcept;
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  ~TFile() { Close(); }

  // Opens Path read-only (no lock). Throws PosixError on failure.
  static TFile OpenForReading(const std::string& Path);

  int Fd() const { return FFd; }
  bool IsOpen() const { return FFd >= 0; }
  // The size of the open file (fstat). Throws on failure.
  uint64_t Size() const;
  int Release() {
    int fd = FFd;
    FFd = -1;
    return fd;
  }
  void Close();

 private:
  int FFd = -1;
};

// Whether Path names an existing regular file (symbolic links followed).
bool IsRegularFile(const std::string& Path);

// Writes all of Data to Fd, retrying on EINTR and short writes. Throws.
void WriteAll(int Fd, const char* Data, size_t Size);

}  // namespace tesk
