// TStringSink: a response sink that collects everything a response writes,
// file bodies included, so tests can compare the exact bytes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/httpmessage.h"
#include "util/fileio.h"

namespace tesk::testing {

class TStringSink : public TResponseSink {
 public:
  void Write(std::string_view bytes) override { text_.append(bytes); }
  void WriteFile(const TFile& file, uint64_t start, uint64_t size) override {
    char buffer[4096];
    for (uint64_t offset = start; offset < start + size;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, start + size - offset));
      ssize_t got = ::pread(file.Fd(), buffer, want, static_cast<off_t>(offset));
      if (got <= 0) throw PosixError("pread", got < 0 ? errno : EIO);
      text_.append(buffer, static_cast<size_t>(got));
      offset += static_cast<uint64_t>(got);
    }
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// A client that goes away after the first limit bytes of the answer: a
// write that would pass them fails.
class TCutSink : public TStringSink {
 public:
  explicit TCutSink(size_t limit) : limit_(limit) {}
  void Write(std::string_view bytes) override {
    if (Text().size() + bytes.size() > limit_) throw std::runtime_error("write: Broken pipe");
    TStringSink::Write(bytes);
  }

 private:
  size_t limit_;
};

}  // namespace tesk::testing
