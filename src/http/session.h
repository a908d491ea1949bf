// Session handling shared by the request handler and the sweeper: the common
// headers, the session cookie, identifiers, the expiry rule, the session
// store interface with its file implementation, and the move of a session to
// a new identifier (route execution renews sessions at login).
//
// Thread safety: all functions are safe on any number of threads; so are the
// stores. The stored sessions (files or rows) are the only shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/configjson.h"
#include "http/filetemplate.h"
#include "http/httpmessage.h"
#include "http/sessionfile.h"

namespace tesk {

// sessionPath with "/" appended unless it already ends with "/" or "\"; the
// root directory for an empty sessionPath.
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

class TSessionStore;

// The caller's session for one request: its identifier and its values as
// read when the request began. The request reads the store this once; what
// it stores goes through Store, which keeps File in step.
struct TRequestSession {
  std::string Id;
  // The values (section "Main" with time_created and what routes stored).
  TSessionFile File;
  // Whether the request's cookie named this live session (false for a
  // session issued now).
  bool Known = false;
  TSessionStore* Store = nullptr;
};

// Where sessions are kept: files of the session directory or rows of the
// route database. Request code sees only this interface.
class TSessionStore {
 public:
  using TKeyValues = TSessionFile::TKeyValues;

  virtual ~TSessionStore() = default;
  // The values of session id if it is stored and live at the Unix time now;
  // an expired one is removed. Throws when the store cannot be read.
  virtual std::optional<TSessionFile> Find(const std::string& id, int64_t now) = 0;
  // The values of a session issued now under a fresh identifier: its
  // creation time alone. Throws when the store cannot be written.
  virtual TSessionFile Issue(const std::string& id, int64_t now) = 0;
  // Sets every key of values in section of session, all or none; the last
  // writer of a key wins. Returns false, having stored nothing, when the
  // session has ended since the request read it (renewed, expired or
  // removed): a write never brings an ended session back. Throws when the
  // store cannot be written.
  virtual bool Store(TRequestSession& session, const std::string& section,
                     const TKeyValues& values) = 0;
  // Moves session, with values set in section, to newId; the old identifier
  // is gone afterwards and one of the two holds the keys at every moment.
  // Throws when the store cannot be written (the old session then stays).
  virtual void Move(TRequestSession& session, const std::string& newId, const std::string& section,
                    const TKeyValues& values) = 0;
  // Closes what the store keeps open (at shutdown).
  virtual void Close() noexcept {}
};

// Sessions as INI files (see TSessionFile) in the directory SessionPath.
class TFileSessionStore : public TSessionStore {
 public:
  // config must outlive the store.
  explicit TFileSessionStore(const TConfigJson& config) : config_(config) {}
  std::optional<TSessionFile> Find(const std::string& id, int64_t now) override;
  TSessionFile Issue(const std::string& id, int64_t now) override;
  bool Store(TRequestSession& session, const std::string& section,
             const TKeyValues& values) override;
  void Move(TRequestSession& session, const std::string& newId, const std::string& section,
            const TKeyValues& values) override;

 private:
  const TConfigJson& config_;
  // New sessions' files, linked to one file per creation second.
  TFileTemplate newFiles_;
};

// The section of the session values and its key of the creation time.
extern const char kSessionMainSection[];
extern const char kSessionCreatedKey[];

// Recognises the caller's session in store from the first cookie named
// exactly SessionName or issues a new one (Set-Cookie header). now is the
// current Unix time. Throws when the store fails.
TRequestSession PrepareSession(const TConfigJson& config, TSessionStore& store,
                               const THTTPRequest& request, THTTPResponse& response, int64_t now);

// Moves session to a new identifier through its store: its keys, with
// values set in section, are kept under the new identifier, the old one is
// removed and response gets the new cookie, which keeps the session's
// expiry. Throws when the store fails.
void RenewSession(const TConfigJson& config, TRequestSession& session, const std::string& section,
                  const TSessionFile::TKeyValues& values, THTTPResponse& response);

}  // namespace tesk
