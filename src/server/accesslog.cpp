/*
 * Builds the access log's JSON lines and works out which address a request came from.
 * FormatAccessRecord writes each field through the local Quoted and IsoTime helpers, and
 * TAccessLog::Write appends the finished line to its file.
 */
#include "server/accesslog.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "routes/jsonhelper.h"
#include "util/textutil.h"

namespace tesk {

namespace {

std::string IsoTime(std::chrono::system_clock::time_point time) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Whole seconds go to gmtime_r and the remainder becomes the fraction: 1500 ms gives second 1
  // and the fraction .500.
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis % 1000));
  return text;
}

// Slashes stay as they are, so that a path in the log reads as sent.
std::string Quoted(const std::string& text) { return '"' + Escape(text, true) + '"'; }

bool Contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

std::string FormatAccessRecord(const TAccessRecord& record) {
  return "{\"time\":" + Quoted(IsoTime(record.Time)) + ",\"client\":" + Quoted(record.Client) +
         ",\"method\":" + Quoted(record.Method) + ",\"target\":" + Quoted(record.Target) +
         ",\"status\":" + std::to_string(record.Status) +
         ",\"bytes\":" + std::to_string(record.BodyBytes) +
         ",\"duration_us\":" + std::to_string(record.DurationMicros) +
         ",\"route\":" + Quoted(record.Route) +
         ",\"session\":" + (record.KnownSession ? "true" : "false") + "}\n";
}

std::vector<std::string> SplitAddressList(const std::string& text) {
  std::vector<std::string> addresses;
  size_t start = 0;
  // The <= lets a text that ends in a comma run one more, empty pass that is dropped: a, ,b,
  // yields a and b, and an empty text yields nothing.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string address(TrimBlanks(std::string_view(text).substr(start, end - start)));
    if (!address.empty()) addresses.push_back(std::move(address));
    start = end + 1;
  }
  return addresses;
}

std::string ClientAddress(const std::string& peer, const std::string& forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
  // The header is read only when the peer is trusted. With proxies p and q trusted, peer p and
  // header c, q give c, because the scan from the right passes over q.
  if (!Contains(trustedProxies, peer)) return peer;
  const std::vector<std::string> hops = SplitAddressList(forwardedFor);
  if (hops.empty()) return peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (!Contains(trustedProxies, *hop)) return *hop;
  }
  return hops.front();
}

bool TAccessLog::Write(const TAccessRecord& record) noexcept {
  try {
    file_.Append(FormatAccessRecord(record));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tesk
