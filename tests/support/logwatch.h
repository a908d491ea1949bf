// Reading the log file in tests. Tests that make the code under test log run
// in a private mount namespace (isolated.sh), so /var/log is their own.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "util/helputils.h"
#include "util/log.h"

namespace tesk::testing {

// Whether /var/log is a mount of its own (the private one of isolated.sh).
inline bool LogIsPrivate() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    if (mountPoint == "/var/log") return true;
  }
  return false;
}

// The log lines written after the object was made.
class TLogWatch {
 public:
  TLogWatch() : start_(ReadFileBytes(Path()).size()) {}
  std::vector<std::string> NewLines() const {
    return SplitLines(ReadFileBytes(Path()).substr(start_));
  }

 private:
  static std::string Path() { return std::string(kLogDirectory) + kLogFileName; }
  size_t start_;
};

}  // namespace tesk::testing
