// The access log: one JSON object a line for every answered request, written
// after the answer, and the client address it names (the peer, or behind a
// trusted proxy the address the proxy forwarded).
//
// Ownership: TAccessLog owns its file (see appendfile.h: kept open, reopened
// once rotation renamed it, "-" for standard output).
// Thread safety: Write runs on any number of threads at once; each record
// goes out in one write(), so records never interleave. The other functions
// are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/appendfile.h"

namespace tesk {

struct TAccessRecord {
  std::chrono::system_clock::time_point Time;  // when the answer was sent
  std::string Client;
  std::string Method;
  std::string Target;
  int Status = 0;
  uint64_t BodyBytes = 0;
  int64_t DurationMicros = 0;
  std::string Route;  // the route pattern, or "static", "reload", "404", ...
  bool KnownSession = false;
};

// The record as one line of JSON, line feed included. The time is UTC, ISO
// 8601 with milliseconds ("2024-05-01T12:00:00.123Z").
std::string FormatAccessRecord(const TAccessRecord& record);

// The addresses of a comma-separated list, blanks around each trimmed,
// empty items left out.
std::vector<std::string> SplitAddressList(const std::string& text);

// The client of a request from peer: the peer itself unless it is one of
// trustedProxies; then the right-most address of forwardedFor (the
// X-Forwarded-For header) that is not a trusted proxy, as each proxy appends
// the address it heard from. A header of nothing but proxies names the
// left-most; no header leaves the peer.
std::string ClientAddress(const std::string& peer, const std::string& forwardedFor,
                          const std::vector<std::string>& trustedProxies);

class TAccessLog {
 public:
  // path: the file, or "-" for standard output.
  explicit TAccessLog(std::string path) : file_(std::move(path)) {}

  // Appends the record. A record that cannot be written is dropped and
  // false returned: a full disk never costs a client its answer.
  bool Write(const TAccessRecord& record) noexcept;

 private:
  TAppendFile file_;
};

}  // namespace tesk
