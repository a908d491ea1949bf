#include "http/session.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "http/sessionfile.h"
#include "util/helputils.h"
#include "util/log.h"
#include "util/textutil.h"

namespace tesk {

const char kSessionMainSection[] = "Main";
const char kSessionCreatedKey[] = "time_created";

namespace {

// Random characters hashed into one identifier: 32 characters of a
// 62-character alphabet carry about 190 bits, more than the 128 bits of the
// digest, so identifiers cannot be guessed by enumerating the random texts.
constexpr int32_t kSessionRandomLength = 32;

// Cookie dates are kept between 1970 and the last second of year 9999, so a
// huge or negative SessionLifeTime still gives a four-digit year.
constexpr int64_t kLatestCookieTime = 253402300799;  // 9999-12-31 23:59:59 UTC

// Sum of two times that saturates instead of overflowing.
int64_t AddSeconds(int64_t time, int64_t seconds) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(time, seconds, &sum)) return sum;
  return seconds > 0 ? INT64_MAX : INT64_MIN;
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
    const size_t nameStart = pair.find_first_not_of(" \t");
    if (nameStart == std::string_view::npos) continue;
    pair.remove_prefix(nameStart);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return pair.substr(equals + 1);
    }
  }
  return std::nullopt;
}

// The identifier the cookie header names, or "" when it names none or the
// text is not an identifier (nothing else may ever reach a file name).
std::string SessionIdFromCookie(std::string_view cookie, const std::string& sessionName) {
  const std::optional<std::string_view> candidate = CookieValue(cookie, sessionName);
  return candidate && IsSessionId(*candidate) ? std::string(*candidate) : "";
}

// Whether the session file exists and has not expired.
bool IsLiveSession(const TSessionFile& file, int64_t lifeTime, int64_t now) {
  int64_t created = file.ReadInt64(kSessionMainSection, kSessionCreatedKey, 0);
  return !IsSessionExpired(created, lifeTime, now);
}

// Sets the cookie of session id, created at the Unix time created.
void SetSessionCookie(const TConfigJson& config, const std::string& id, int64_t created,
                      THTTPResponse& response) {
  std::string expires = FormatCookieExpiry(AddSeconds(created, config.SessionLifeTime));
  std::string cookie = config.SessionName + "=" + id + ";expires=" + expires + " GMT; path=/";
  if (!config.SessionCookieAttributes.empty()) cookie += "; " + config.SessionCookieAttributes;
  response.SetCustomHeader("Set-Cookie", cookie);
}

}  // namespace

std::string SessionDirectory(const std::string& sessionPath) {
  return WithTrailingSlash(sessionPath, TEmptyPath::IsRoot);
}

std::string SessionFilePath(const std::string& sessionPath, const std::string& id) {
  constexpr std::string_view kExtension = ".ini";
  std::string path;
  path.reserve(sessionPath.size() + 1 + id.size() + kExtension.size());
  path = sessionPath;
  path = WithTrailingSlash(std::move(path), TEmptyPath::IsRoot);
  return path.append(id).append(kExtension);
}

bool IsSessionId(std::string_view candidate) {
  return candidate.size() == 32 && std::all_of(candidate.begin(), candidate.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsSessionExpired(int64_t created, int64_t lifeTime, int64_t now) {
  if (created == 0) return true;
  return created > 0 && AddSeconds(created, lifeTime) < now;
}

std::string NewSessionId() { return Md5Hex(RandomString(kSessionRandomLength)); }

std::string FormatCookieExpiry(int64_t unixTime) {
  return FormatUtcDate(std::clamp<int64_t>(unixTime, 0, kLatestCookieTime), '-', 1);
}

void SetCommonHeaders(THTTPResponse& response) {
  response.Server = "Tesk";
  response.Connection = "Keep-Alive";
  response.SetCustomHeader("Keep-Alive", "timeout=5, max=100");
  response.SetCustomHeader("Accept-Ranges", "bytes");
}

std::optional<TSessionFile> TFileSessionStore::Find(const std::string& id, int64_t now) {
  std::string path = SessionFilePath(config_.SessionPath, id);
  TSessionFile file = TSessionFile::ReadKept(path);
  if (IsLiveSession(file, config_.SessionLifeTime, now)) return file;
  // Expired or gone: the identifier is dropped for good.
  TSessionFile::Delete(path);
  TryWriteLog("sys", "Dele", path);
  return std::nullopt;
}

TSessionFile TFileSessionStore::Issue(const std::string& id, int64_t now) {
  TSessionFile file = TSessionFile::NotYetWritten(SessionFilePath(config_.SessionPath, id));
  // Lost in a power cut, the session is only issued again: the request
  // need not wait for the disk. Every session of this second holds the same
  // text, so its file is one more link of a file that holds it.
  file.WriteInt64Unsynced(kSessionMainSection, kSessionCreatedKey, now, &newFiles_);
  return file;
}

bool TFileSessionStore::Store(TRequestSession& session, const std::string& section,
                              const TKeyValues& values) {
  return session.File.UpdateStrings(section, values);
}

void TFileSessionStore::Move(TRequestSession& session, const std::string& newId,
                             const std::string& section, const TKeyValues& values) {
  session.File.MoveTo(SessionFilePath(config_.SessionPath, newId), section, values);
  session.Id = newId;
}

TRequestSession PrepareSession(const TConfigJson& config, TSessionStore& store,
                               const THTTPRequest& request, THTTPResponse& response, int64_t now) {
  std::string id = SessionIdFromCookie(request.Header("Cookie"), config.SessionName);
  if (!id.empty()) {
    if (std::optional<TSessionFile> values = store.Find(id, now)) {
      return {std::move(id), std::move(*values), true, &store};
    }
  }
  std::string newId = NewSessionId();
  SetSessionCookie(config, newId, now, response);
  TSessionFile values = store.Issue(newId, now);
  return {std::move(newId), std::move(values), false, &store};
}

void RenewSession(const TConfigJson& config, TRequestSession& session, const std::string& section,
                  const TSessionFile::TKeyValues& values, THTTPResponse& response) {
  session.Store->Move(session, NewSessionId(), section, values);
  const int64_t created = session.File.ReadInt64(kSessionMainSection, kSessionCreatedKey, 0);
  SetSessionCookie(config, session.Id, created, response);
}

}  // namespace tesk
