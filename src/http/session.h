// Session handling shared by the request handler and the sweeper: the common
// headers, the session cookie, identifiers, the expiry rule and the move of a
// session to a new identifier (route execution renews sessions at login).
//
// Thread safety: all functions are safe on any number of threads; the session
// files are the only shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/configjson.h"
#include "http/httpmessage.h"
#include "http/sessionfile.h"

namespace tesk {

// sessionPath with "/" appended unless it already ends with "/" or "\".
std::string SessionDirectory(const std::string& sessionPath);

// SessionDirectory(sessionPath) + id + ".ini".
std::string SessionFilePath(const std::string& sessionPath, const std::string& id);

// Exactly 32 characters from 0-9 and a-f.
bool IsSessionId(std::string_view candidate);

// Expired when created is 0, or positive with created + lifeTime < now.
bool IsSessionExpired(int64_t created, int64_t lifeTime, int64_t now);

// A fresh identifier: the MD5 hex digest of a long secure random text.
std::string NewSessionId();

// "ddd, d-mmm-yyyy hh:mm:ss" in UTC with English names, whatever the locale.
std::string FormatCookieExpiry(int64_t unixTime);

// Server "Tesk", Connection "Keep-Alive", Keep-Alive and Accept-Ranges.
void SetCommonHeaders(THTTPResponse& response);

// The caller's session for one request: its identifier and its file as read
// when the request began. The request reads the file this once; what it
// stores goes through File, which writes the file at once.
struct TRequestSession {
  std::string Id;
  TSessionFile File;
  // Whether the request's cookie named this live session (false for a
  // session issued now).
  bool Known = false;
};

// Recognises the caller's session from the first cookie named exactly
// SessionName or issues a new one (new file with time_created, Set-Cookie
// header). now is the current Unix time.
// Throws when a session file cannot be read or written.
TRequestSession PrepareSession(const TConfigJson& config, const THTTPRequest& request,
                               THTTPResponse& response, int64_t now);

// Moves the session in file to a new identifier: its keys, with values set
// in section, are written under the new identifier, the old file is removed
// and response gets the new cookie, which keeps the session's expiry.
// Throws when a session file cannot be written or removed.
void RenewSession(const TConfigJson& config, TSessionFile& file, const std::string& section,
                  const TSessionFile::TKeyValues& values, THTTPResponse& response);

}  // namespace tesk
