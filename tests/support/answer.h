// TAnswer: a sent HTTP answer taken apart into its head lines and body, for
// tests that compare status, headers and body separately.
#pragma once

#include <strings.h>

#include <optional>
#include <string>
#include <vector>

namespace tesk::testing {

struct TAnswer {
  bool Sent = false;
  std::vector<std::string> HeadLines;  // without CR LF; [0] is the status line
  std::string Body;

  std::string StatusLine() const { return HeadLines.empty() ? "" : HeadLines[0]; }
  std::string StatusHeader() const { return Header("Status").value_or("<none>"); }
  // Header names are matched without letter case (a proxy may lower them).
  std::optional<std::string> Header(const std::string& name) const {
    for (size_t i = 1; i < HeadLines.size(); ++i) {
      const std::string& line = HeadLines[i];
      if (line.size() > name.size() + 1 &&
          ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          line.compare(name.size(), 2, ": ") == 0) {
        return line.substr(name.size() + 2);
      }
    }
    return std::nullopt;
  }
};

// Splits the wire form of an answer; sent says whether it was sent at all.
inline TAnswer SplitAnswer(const std::string& wire, bool sent) {
  TAnswer answer;
  answer.Sent = sent;
  size_t end = wire.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  std::string head = wire.substr(0, end + 2);
  for (size_t pos = 0, next; (next = head.find("\r\n", pos)) != std::string::npos; pos = next + 2) {
    answer.HeadLines.push_back(head.substr(pos, next - pos));
  }
  answer.Body = wire.substr(end + 4);
  return answer;
}

}  // namespace tesk::testing
