#include "http/session.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "http/sessionfile.h"
#include "util/helputils.h"
#include "util/log.h"

namespace tesk {

namespace {

constexpr char kMainSection[] = "Main";
constexpr char kTimeCreatedKey[] = "time_created";

// Random characters hashed into one identifier: 32 characters of a
// 62-character alphabet carry about 190 bits, more than the 128 bits of the
// digest, so identifiers cannot be guessed by enumerating the random texts.
constexpr int32_t kSessionRandomLength = 32;

// Cookie dates are kept between 1970 and the last second of year 9999, so a
// huge or negative SessionLifeTime still gives a four-digit year.
constexpr int64_t kLatestCookieTime = 253402300799;  // 9999-12-31 23:59:59 UTC

constexpr const char* kShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Sum of two times that saturates instead of overflowing.
int64_t AddSeconds(int64_t Time, int64_t Seconds) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(Time, Seconds, &sum)) return sum;
  return Seconds > 0 ? INT64_MAX : INT64_MIN;
}

// The value of the first cookie called exactly name, or nullopt. The header
// is a list of name=value pairs separated by ";", each name possibly preceded
// by blanks. Matching whole names keeps a cookie such as "xsid", or a value
// that holds "sid=", from choosing the session.
std::optional<std::string_view> CookieValue(std::string_view cookie, std::string_view name) {
  while (!cookie.empty()) {
    const size_t end = cookie.find(';');
    std::string_view pair = cookie.substr(0, end);
    cookie = end == std::string_view::npos ? std::string_view() : cookie.substr(end + 1);
    const size_t name_start = pair.find_first_not_of(" \t");
    if (name_start == std::string_view::npos) continue;
    pair.remove_prefix(name_start);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return pair.substr(equals + 1);
    }
  }
  return std::nullopt;
}

// The identifier the Cookie header names, or "" when it names none or the
// text is not an identifier (nothing else may ever reach a file name).
std::string SessionIdFromCookie(std::string_view Cookie, const std::string& SessionName) {
  const std::optional<std::string_view> candidate = CookieValue(Cookie, SessionName);
  return candidate && IsSessionId(*candidate) ? std::string(*candidate) : "";
}

// Whether the session file exists and has not expired.
bool IsLiveSession(const TSessionFile& File, int64_t LifeTime, int64_t Now) {
  int64_t created = File.ReadInt64(kMainSection, kTimeCreatedKey, 0);
  return !IsSessionExpired(created, LifeTime, Now);
}

TRequestSession IssueSession(const TConfigJson& Config, THTTPResponse& Response, int64_t Now) {
  std::string id = NewSessionId();
  std::string expires = FormatCookieExpiry(AddSeconds(Now, Config.SessionLifeTime));
  Response.SetCustomHeader("Set-Cookie",
                           Config.SessionName + "=" + id + ";expires=" + expires + " GMT; path=/");
  TSessionFile file(SessionFilePath(Config.SessionPath, id));
  file.WriteInt64(kMainSection, kTimeCreatedKey, Now);
  return {std::move(id), std::move(file)};
}

}  // namespace

std::string SessionDirectory(const std::string& SessionPath) {
  if (!SessionPath.empty() && (SessionPath.back() == '/' || SessionPath.back() == '\\')) {
    return SessionPath;
  }
  return SessionPath + "/";
}

std::string SessionFilePath(const std::string& SessionPath, const std::string& Id) {
  return SessionDirectory(SessionPath) + Id + ".ini";
}

bool IsSessionId(std::string_view Candidate) {
  return Candidate.size() == 32 && std::all_of(Candidate.begin(), Candidate.end(), [](char C) {
           return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f');
         });
}

bool IsSessionExpired(int64_t Created, int64_t LifeTime, int64_t Now) {
  if (Created == 0) return true;
  return Created > 0 && AddSeconds(Created, LifeTime) < Now;
}

std::string NewSessionId() { return Md5Hex(RandomString(kSessionRandomLength)); }

std::string FormatCookieExpiry(int64_t UnixTime) {
  std::time_t time = static_cast<std::time_t>(std::clamp<int64_t>(UnixTime, 0, kLatestCookieTime));
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%s, %d-%s-%04d %02d:%02d:%02d", kShortDayNames[utc.tm_wday],
                utc.tm_mday, kShortMonthNames[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour,
                utc.tm_min, utc.tm_sec);
  return text;
}

void SetCommonHeaders(THTTPResponse& Response) {
  Response.Server = "Tesk";
  Response.Connection = "Keep-Alive";
  Response.SetCustomHeader("Keep-Alive", "timeout=5, max=100");
  Response.SetCustomHeader("Accept-Ranges", "bytes");
}

TRequestSession PrepareSession(const TConfigJson& Config, const THTTPRequest& Request,
                               THTTPResponse& Response, int64_t Now) {
  std::string id = SessionIdFromCookie(Request.Header("Cookie"), Config.SessionName);
  if (!id.empty()) {
    std::string path = SessionFilePath(Config.SessionPath, id);
    TSessionFile file(path);
    if (IsLiveSession(file, Config.SessionLifeTime, Now)) return {std::move(id), std::move(file)};
    // Expired or gone: the identifier is dropped for good.
    TSessionFile::Delete(path);
    TryWriteLog("sys", "Dele", path);
  }
  return IssueSession(Config, Response, Now);
}

}  // namespace tesk
