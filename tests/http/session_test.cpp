// Tests that replace expired sessions write /var/log/tesk_.log: run this
// executable under tests/support/isolated.sh. Without a private /var/log those
// tests are skipped.
#include "http/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/logwatch.h"
#include "support/tempdir.h"
#include "util/helputils.h"
#include "util/log.h"

namespace tesk {
namespace {

using testing::LogIsPrivate;
using testing::ReadFileBytes;
using testing::TLogWatch;
using testing::TTempDir;

constexpr int64_t kNow = 1480838707;  // Sunday 4 December 2016, 08:05:07 UTC
// One hour. kNow plus this gives the 09:05:07 expiry in kExpiry, and a session created at kNow -
// 3600 = 1480835107 is the oldest that kNow still accepts.
constexpr int64_t kLifeTime = 3600;
// Thirty-two lowercase hex digits, the only shape IsSessionId accepts, so it can stand for an
// existing session on disk.
const std::string kId = "0123456789abcdef0123456789abcdef";
// The cookie of kNow's new sessions up to its attributes.
const std::string kExpiry = ";expires=Sun, 4-Dec-2016 09:05:07 GMT; path=/";
// The tail a Set-Cookie carries while SessionCookieAttributes keeps its configured default.
// CookieAttributesReplaceTheDefaultTail shows a set value taking its place.
const std::string kDefaultAttributes = "; HttpOnly; SameSite=Lax";

// Path -> size and modification time of every entry below directory.
std::map<std::string, std::pair<uintmax_t, int64_t>> Snapshot(const std::string& directory) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> entries;
  // Walks the whole tree, so the decoy files beside the session directory are compared too, and a
  // write or delete outside that directory shows up as a difference.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    struct stat st;
    ::lstat(entry.path().c_str(), &st);
    // A directory changes with its entries; only files are compared in full.
    if (S_ISDIR(st.st_mode)) st = {};
    // The modification time is kept in nanoseconds, so a rewrite that keeps the size within the
    // same second still changes the entry.
    entries[entry.path().string()] = {static_cast<uintmax_t>(st.st_size),
                                      st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return entries;
}

// Each test gets its own temporary root holding sessions/ and two decoy files beside it. config_
// points the store there, with cookie name sid and a one-hour lifetime.
class PrepareSessionTest : public ::testing::Test {
 protected:
  PrepareSessionTest() {
    // The directory is not created here; the first new session creates it, as
    // RequestWithoutCookieGetsNewSession relies on.
    config_.SessionPath = root_ / "sessions";
    config_.SessionName = "sid";
    config_.SessionLifeTime = kLifeTime;
    // Files beside the session directory that a path escape would reach;
    // with time_created 0 they would count as expired.
    root_.Write("x", "[Main]\ntime_created=0\n");
    root_.Write("x.ini", "[Main]\ntime_created=0\n");
  }

  // The same path PrepareSession uses, so tests can read or stat the file that a given id maps to.
  std::string FileOf(const std::string& id) const {
    return SessionFilePath(config_.SessionPath, id);
  }

  // Writes straight into the session directory, bypassing the store, so sessions can be set up in
  // any state, malformed ones included.
  void WriteSession(const std::string& id, const std::string& content) {
    root_.Write("sessions/" + id + ".ini", content);
  }

  // PrepareSession for a request with the given cookie header (none when null).
  std::string Prepare(const char* cookie, THTTPResponse& response, int64_t now = kNow) {
    THTTPRequest request;
    if (cookie != nullptr) request.Headers.Add("Cookie", cookie);
    // Only the id is returned: callers read the cookie from response and the file from disk. The
    // now parameter moves the clock without sleeping.
    return PrepareSession(config_, store_, request, response, now).Id;
  }

  // A new session must have a well-formed id, a cookie expiring at kNow + kLifeTime, and a file
  // holding only its creation time, kNow.
  void ExpectNewSession(const std::string& id, const THTTPResponse& response) {
    EXPECT_TRUE(IsSessionId(id)) << id;
    EXPECT_EQ(response.CustomHeader("Set-Cookie"), "sid=" + id + kExpiry + kDefaultAttributes);
    EXPECT_EQ(ReadFileBytes(FileOf(id)), "[Main]\ntime_created=1480838707\n");
  }

  struct TCookieCase {
    std::string Cookie;
    bool Recognised;  // the session kId, valid and on disk, is selected
  };

  // Each Cookie header against a fresh session directory holding kId: a
  // recognised cookie returns kId and writes nothing; any other gets a new
  // session and nothing but its file is added.
  void ExpectCookieTable(std::span<const TCookieCase> cases) {
    for (const TCookieCase& c : cases) {
      SCOPED_TRACE(c.Cookie);
      // Every row starts from the same directory contents, so no row sees a session left by an
      // earlier one.
      std::filesystem::remove_all(config_.SessionPath);
      // Created 707 seconds before kNow, well inside the hour, so kId is live for every row.
      WriteSession(kId, "[Main]\ntime_created=1480838000\n");
      // Taken after the setup write, so only what PrepareSession itself changes shows up.
      auto before = Snapshot(root_.Path());
      THTTPResponse response;
      std::string id = Prepare(c.Cookie.c_str(), response);
      auto after = Snapshot(root_.Path());
      if (c.Recognised) {
        EXPECT_EQ(id, kId);
        EXPECT_EQ(response.CustomHeader("Set-Cookie"), "");
        EXPECT_EQ(after, before) << "nothing is written for a valid session";
      } else {
        EXPECT_NE(id, kId);
        ExpectNewSession(id, response);
        // The one allowed change is dropped before comparing; a deleted or rewritten decoy still
        // fails.
        after.erase(FileOf(id));
        EXPECT_EQ(after, before) << "only the new session file is added";
      }
    }
  }

  TTempDir root_;
  TConfigJson config_;
  // Declared after config_, so config_ is already built when the store is constructed from it.
  TFileSessionStore store_{config_};
};

TEST_F(PrepareSessionTest, RequestWithoutCookieGetsNewSession) {
  THTTPResponse response;
  // A null cookie adds no Cookie header at all, unlike the empty header tested in CookieTable.
  std::string id = Prepare(nullptr, response);
  ExpectNewSession(id, response);
}

TEST_F(PrepareSessionTest, CookieTable) {
  std::string upper = kId;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The rows fix the parsing rules. The name is case sensitive. The value must be exactly the id,
  // with no blank before or after it, though a trailing ";" is fine. The first sid cookie decides,
  // so "sid=0; sid=<kId>" is not recognised even though a valid cookie follows.
  const TCookieCase kCases[] = {
      {"sid=" + kId, true},
      {"sid=" + kId + "; other=1", true},
      {"other=1; sid=" + kId, true},
      {"sid=" + kId + ";", true},
      {"", false},
      {"sid=../x", false},
      {"sid=../x.ini", false},
      {"sid=" + kId.substr(1), false},
      {"sid=" + kId + "0", false},
      {"sid=" + upper, false},
      {"SID=" + kId, false},
      {"sid= " + kId, false},
      {"sid=" + kId + " ; other=1", false},
      {"sid=0; sid=" + kId, false},
      {"other=" + kId, false},
  };
  ExpectCookieTable(kCases);
}

// The name used to be found anywhere in the header, so a longer cookie name
// or another cookie's value could choose the session, and a cookie named like
// "xsid" ahead of the session cookie hid it.
TEST_F(PrepareSessionTest, CookieNameMustMatchExactly) {
  // A name counts only if the whole name is sid. Blanks or tabs before it are skipped, and a bare
  // name without "=" is passed over. Cookies such as "xsid=1" or "foo=sid=0" placed ahead do not
  // hide the real one that follows.
  const TCookieCase kCases[] = {
      {"xsid=" + kId, false},       {"foo=sid=" + kId, false},    {"sidx=" + kId, false},
      {"sid" + kId, false},         {"xsid=1; sid=" + kId, true}, {"foo=sid=0; sid=" + kId, true},
      {"other=1;sid=" + kId, true}, {" \tsid=" + kId, true},      {"sid; sid=" + kId, true},
  };
  ExpectCookieTable(kCases);
}

TEST_F(PrepareSessionTest, SessionsOfOneSecondGetDifferentIdentifiers) {
  THTTPResponse first, second;
  std::string a = Prepare(nullptr, first);
  // Same now as the first call, so nothing time-based separates the two identifiers.
  std::string b = Prepare(nullptr, second);
  EXPECT_NE(a, b);
  ExpectNewSession(a, first);
  ExpectNewSession(b, second);
}

// New sessions of one second share one file until each is written (see
// TFileTemplate); storing into one, renewing one or deleting one leaves the
// others as they were.
TEST_F(PrepareSessionTest, SessionsOfOneSecondStaySeparate) {
  std::filesystem::create_directories(config_.SessionPath);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    THTTPResponse response;
    ids.push_back(Prepare(nullptr, response));
  }
  struct stat first {
  }, second{};
  // Two session paths with one inode are one file under two names until one of them is written.
  ASSERT_EQ(::stat(FileOf(ids[0]).c_str(), &first), 0);
  ASSERT_EQ(::stat(FileOf(ids[1]).c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "one file for the sessions of one second";

  // Three of the four sessions are changed in different ways: one stored into, one renewed under a
  // new id, one deleted.
  TRequestSession stored{ids[0], TSessionFile(FileOf(ids[0])), true, &store_};
  EXPECT_TRUE(store_.Store(stored, "Main", {{"user", "ann"}}));
  TRequestSession renewed{ids[1], TSessionFile(FileOf(ids[1])), true, &store_};
  THTTPResponse renewal;
  // RenewSession replaces renewed.Id, so the check below reads the renewed file through that id
  // rather than through ids[1].
  RenewSession(config_, renewed, "Main", {{"user", "bob"}}, renewal);
  TSessionFile::Delete(FileOf(ids[2]));

  EXPECT_EQ(ReadFileBytes(FileOf(ids[0])), "[Main]\ntime_created=1480838707\nuser=ann\n");
  EXPECT_EQ(ReadFileBytes(FileOf(renewed.Id)), "[Main]\ntime_created=1480838707\nuser=bob\n");
  // ids[3] was never touched, so it must still hold the original content; none of the other
  // changes wrote through the shared file.
  EXPECT_EQ(ReadFileBytes(FileOf(ids[3])), "[Main]\ntime_created=1480838707\n");
}

TEST_F(PrepareSessionTest, ExpiredOrVanishedSessionIsReplaced) {
  // The replacement logs its delete to /var/log/tesk_.log, which would touch the real system log
  // without an isolated /var/log.
  if (!LogIsPrivate()) GTEST_SKIP() << "needs a private /var/log (tests/support/isolated.sh)";
  struct TCase {
    const char* Name;
    const char* Content;  // nullptr: no file
  };
  // 1480835106 is kNow - 3601, one second past the hour. Content that yields no usable creation
  // time counts as expired, and so does a file that is not there.
  const TCase kCases[] = {
      {"one second past its lifetime", "[Main]\ntime_created=1480835106\n"},
      {"created at 0", "[Main]\ntime_created=0\n"},
      {"creation time not a number", "[Main]\ntime_created=soon\n"},
      {"no creation time", "[Main]\nid=1\n"},
      {"empty file", ""},
      {"file gone", nullptr},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(config_.SessionPath);
    if (c.Content != nullptr) WriteSession(kId, c.Content);
    // Made for each case before the call, so its NewLines reports only what this Prepare logged.
    TLogWatch log;
    THTTPResponse response;
    std::string id = Prepare(("sid=" + kId).c_str(), response);
    EXPECT_NE(id, kId);
    ExpectNewSession(id, response);
    // The old file is removed, not merely ignored.
    EXPECT_FALSE(std::filesystem::exists(FileOf(kId)));
    std::vector<std::string> lines = log.NewLines();
    ASSERT_EQ(lines.size(), 1u);
    // Every row, including the one whose file was already gone, logs exactly one line, ending in
    // the sys and Dele fields and the old file's path.
    EXPECT_TRUE(lines[0].ends_with("\tsys\tDele\t" + FileOf(kId))) << lines[0];
  }
}

// The request reads its session file once, in PrepareSession; routes check
// their conditions on the file it returns, so that must hold what is on disk:
// the stored values of a live session, time_created of a new one.
TEST_F(PrepareSessionTest, ReturnsTheSessionFileAsRead) {
  // Live: created 707 seconds before kNow. A second section checks that the returned file holds
  // everything that was read, not only [Main].
  WriteSession(kId, "[Main]\ntime_created=1480838000\n[Session]\nuser=ann\n");
  THTTPRequest request;
  request.Headers.Add("Cookie", "sid=" + kId);
  THTTPResponse liveResponse;
  const TRequestSession live = PrepareSession(config_, store_, request, liveResponse, kNow);
  EXPECT_EQ(live.File.Path(), FileOf(kId));
  EXPECT_EQ(live.File.ReadString("Session", "user", ""), "ann");

  THTTPResponse newResponse;
  // A request with no cookie, so this call takes the new-session branch.
  const TRequestSession fresh = PrepareSession(config_, store_, THTTPRequest(), newResponse, kNow);
  EXPECT_EQ(fresh.File.Path(), FileOf(fresh.Id));
  // The in-memory text equals the bytes on disk: the new file is returned as written.
  EXPECT_EQ(fresh.File.Text(), ReadFileBytes(FileOf(fresh.Id)));
  EXPECT_EQ(fresh.File.ReadInt64("Main", "time_created", 0), kNow);
}

TEST_F(PrepareSessionTest, SessionAtTheEndOfItsLifetimeIsStillValid) {
  // 1480835107 + 3600 = 1480838707 = kNow, the last second the session lives. One second earlier,
  // as in ExpiredOrVanishedSessionIsReplaced, it gets replaced.
  WriteSession(kId, "[Main]\ntime_created=1480835107\n");
  THTTPResponse response;
  EXPECT_EQ(Prepare(("sid=" + kId).c_str(), response), kId);
  EXPECT_EQ(response.CustomHeader("Set-Cookie"), "");
}

TEST_F(PrepareSessionTest, NewSessionHeadersFollowTheCommonOnes) {
  THTTPResponse response;
  // The common headers are set first, to check that the session cookie is added after them and
  // does not replace them.
  SetCommonHeaders(response);
  std::string id = Prepare(nullptr, response);
  EXPECT_EQ(response.Server, "Tesk");
  EXPECT_EQ(response.Connection, "Keep-Alive");
  std::string head = response.HeadText();
  EXPECT_NE(head.find("Connection: Keep-Alive\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Server: Tesk\r\n"), std::string::npos) << head;
  // The cookie line must directly follow Keep-Alive and Accept-Ranges, the tail of what
  // SetCommonHeaders wrote.
  EXPECT_NE(head.find("Keep-Alive: timeout=5, max=100\r\n"
                      "Accept-Ranges: bytes\r\n"
                      "Set-Cookie: sid=" +
                      id + kExpiry + kDefaultAttributes + "\r\n"),
            std::string::npos)
      << head;
}

TEST_F(PrepareSessionTest, UnwritableSessionDirectoryThrows) {
  // The session directory would lie below a regular file, so creating it fails and the
  // std::system_error reaches the caller.
  config_.SessionPath = root_.Write("plain-file", "") + "/sessions";
  THTTPResponse response;
  EXPECT_THROW(Prepare(nullptr, response), std::system_error);
}

// Makes a German locale the global one for the test's duration, generating it
// into a temporary directory when the system has none.
class GermanLocale {
 public:
  GermanLocale() {
    // An installed German locale is used as it is.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
      active_ = true;
      return;
    }
    // Otherwise the locale is compiled into the temporary directory with its output discarded. A
    // failing localedef leaves active_ false, so the test skips.
    std::string command =
        "localedef -i de_DE -f UTF-8 " + dir_.Path() + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    ::setenv("LOCPATH", dir_.Path().c_str(), 1);
    // LOCPATH makes the C library look for locales in the temporary directory.
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  ~GermanLocale() {
    // Restores the C locale for later tests. LOCPATH is unset here, before dir_ is removed after
    // this body.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  bool Active() const { return active_; }

 private:
  TTempDir dir_;
  bool active_ = false;
};

TEST_F(PrepareSessionTest, CookieDateIsEnglishWhateverTheLocale) {
  GermanLocale german;
  if (!german.Active()) GTEST_SKIP() << "no German locale available";
  // %a reads only tm_wday, so a zeroed tm with Sunday set is enough.
  std::tm sunday{};
  sunday.tm_wday = 0;
  char name[16];
  std::strftime(name, sizeof name, "%a", &sunday);
  // strftime gives "So" for Sunday only under a German locale, which proves the switch took effect
  // before the cookie is made.
  ASSERT_STREQ(name, "So") << "the locale in force is not German";
  THTTPResponse response;
  std::string id = Prepare(nullptr, response);
  // The day and month names in kExpiry, "Sun" and "Dec", stay English.
  EXPECT_EQ(response.CustomHeader("Set-Cookie"), "sid=" + id + kExpiry + kDefaultAttributes);
}

TEST_F(PrepareSessionTest, CookieAttributesReplaceTheDefaultTail) {
  const struct {
    const char* Attributes;
    std::string Tail;
  } kCases[] = {
      {"", ""},
      {"HttpOnly; SameSite=Strict; Secure", "; HttpOnly; SameSite=Strict; Secure"},
  };
  for (const auto& row : kCases) {
    // An empty string drops the tail entirely; a non-empty one is appended after "; " exactly as
    // given.
    config_.SessionCookieAttributes = row.Attributes;
    THTTPResponse response;
    std::string id = Prepare(nullptr, response);
    EXPECT_EQ(response.CustomHeader("Set-Cookie"), "sid=" + id + kExpiry + row.Tail)
        << "attributes \"" << row.Attributes << "\"";
  }
}

TEST_F(PrepareSessionTest, OnlyALiveSessionOfTheCookieIsKnown) {
  WriteSession(kId, "[Main]\ntime_created=1480838000\n");
  THTTPRequest request;
  THTTPResponse fresh;
  EXPECT_FALSE(PrepareSession(config_, store_, request, fresh, kNow).Known);
  request.Headers.Add("Cookie", "sid=" + kId);
  THTTPResponse known;
  EXPECT_TRUE(PrepareSession(config_, store_, request, known, kNow).Known);
  THTTPResponse expired;
  // kNow + 7200 is past 1480838000 + 3600, so the same cookie now names an expired session.
  EXPECT_FALSE(PrepareSession(config_, store_, request, expired, kNow + 2 * kLifeTime).Known);
}

class RenewSessionTest : public PrepareSessionTest {
 protected:
  // The visits key lets tests check that renewal carries existing keys over.
  RenewSessionTest() { WriteSession(kId, "[Main]\ntime_created=1480838000\nvisits=3\n"); }

  // Renews kId storing login, as a login route does; returns the new id.
  std::string Renew(THTTPResponse& response) {
    // Built by hand as a live session of kId, the way PrepareSession would return one.
    TRequestSession session{kId, TSessionFile(FileOf(kId)), true, &store_};
    RenewSession(config_, session, "Main", {{"login", "ann"}}, response);
    const std::string cookie = response.CustomHeader("Set-Cookie");
    // Skips "sid=" (four characters) and takes the 32-character id.
    const std::string id = cookie.substr(4, 32);
    // RenewSession updates the session in place, so both its id and its file follow the new
    // identifier.
    EXPECT_EQ(session.Id, id);
    EXPECT_EQ(session.File.Path(), FileOf(id));
    return id;
  }
};

TEST_F(RenewSessionTest, KeysMoveToANewIdentifierAndTheOldOneIsGone) {
  THTTPResponse response;
  const std::string id = Renew(response);
  ASSERT_TRUE(IsSessionId(id));
  EXPECT_NE(id, kId);
  // The cookie keeps the session's own expiry: created + lifetime.
  EXPECT_EQ(response.CustomHeader("Set-Cookie"),
            "sid=" + id + ";expires=Sun, 4-Dec-2016 08:53:20 GMT; path=/" + kDefaultAttributes);
  // Renewal keeps time_created and appends login after the existing keys. That is why the expiry
  // is 1480838000 + 3600, at 08:53:20, and not kNow's 09:05:07.
  EXPECT_EQ(ReadFileBytes(FileOf(id)), "[Main]\ntime_created=1480838000\nvisits=3\nlogin=ann\n");
  EXPECT_FALSE(std::filesystem::exists(FileOf(kId)));

  THTTPResponse oldCookie;
  EXPECT_NE(Prepare(("sid=" + kId).c_str(), oldCookie), kId) << "the old identifier is dead";
  THTTPResponse newCookie;
  EXPECT_EQ(Prepare(("sid=" + id).c_str(), newCookie), id);
}

// Readers of the old identifier during renewals see the whole old session or
// none, and the new file, once there, is whole too.
TEST_F(RenewSessionTest, ConcurrentReadersSeeTheOldSessionOrNone) {
  constexpr int kRounds = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> halfSeen{0};
  std::atomic<int> wholeSeen{0};
  // Each read must see both keys or neither. Exactly one means a partly written or partly removed
  // file was visible.
  auto reader = [&] {
    while (!stop) {
      TSessionFile file(FileOf(kId));
      const bool created = file.ValueExists("Main", "time_created");
      const bool visits = file.ValueExists("Main", "visits");
      if (created != visits) ++halfSeen;
      if (created && visits) ++wholeSeen;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(reader);
  for (int round = 0; round < kRounds; ++round) {
    // Restores kId each round, since the previous renewal removed it.
    WriteSession(kId, "[Main]\ntime_created=1480838000\nvisits=3\n");
    THTTPResponse response;
    const std::string id = Renew(response);
    EXPECT_EQ(TSessionFile(FileOf(id)).ReadString("Main", "visits", ""), "3");
    // The new file is removed so the directory does not fill up over 200 rounds and readers only
    // ever find kId.
    std::filesystem::remove(FileOf(id));
  }
  stop = true;
  for (std::thread& thread : readers) thread.join();
  EXPECT_EQ(halfSeen, 0);
  // Rules out a pass in which the readers never raced a live file.
  EXPECT_GT(wholeSeen, 0) << "the readers never overlapped a live session";
}

TEST(FormatCookieExpiry, Table) {
  struct TCase {
    int64_t Time;
    const char* Expected;
  };
  // The rows check a leap day (29 Feb 2020), a day of the month without a leading zero, and a
  // weekday that follows the date.
  const TCase kCases[] = {
      {kNow + kLifeTime, "Sun, 4-Dec-2016 09:05:07"},
      {0, "Thu, 1-Jan-1970 00:00:00"},
      {946684800, "Sat, 1-Jan-2000 00:00:00"},
      {1582977600 + 3599, "Sat, 29-Feb-2020 12:59:59"},
      {1480838707 + 6 * 86400, "Sat, 10-Dec-2016 08:05:07"},
      // Out of range: kept within 1970 .. 9999 so the year has four digits.
      {-1, "Thu, 1-Jan-1970 00:00:00"},
      {253402300799, "Fri, 31-Dec-9999 23:59:59"},
      {INT64_MAX, "Fri, 31-Dec-9999 23:59:59"},
  };
  for (const TCase& c : kCases) EXPECT_EQ(FormatCookieExpiry(c.Time), c.Expected) << c.Time;
}

TEST(IsSessionId, Table) {
  // Accepts exactly 32 characters from 0-9 and a-f.
  EXPECT_TRUE(IsSessionId(kId));
  EXPECT_TRUE(IsSessionId(std::string(32, 'f')));
  // Rejected: wrong length, upper case, a letter past f, blanks, and path characters such as "/"
  // and "." that could leave the session directory.
  const std::string kBad[] = {"",
                              kId.substr(1),
                              kId + "0",
                              "0123456789ABCDEF0123456789abcdef",
                              "0123456789abcdeg0123456789abcdef",
                              "../" + kId.substr(3),
                              "0123456789abcdef0123456789abcde/",
                              std::string(32, ' ')};
  for (const std::string& candidate : kBad) EXPECT_FALSE(IsSessionId(candidate)) << candidate;
}

TEST(IsSessionExpired, Table) {
  struct TCase {
    int64_t Created, LifeTime, Now;
    bool Expired;
  };
  // A session expires once created + lifetime is before now; at equality it still lives, as in
  // {kNow - 3600, 3600}. The INT64_MAX row checks that the sum does not wrap round to a past time
  // and count as expired.
  const TCase kCases[] = {
      {0, 3600, kNow, true},
      {kNow - 3600, 3600, kNow, false},
      {kNow - 3601, 3600, kNow, true},
      {kNow, 0, kNow, false},
      {kNow - 1, 0, kNow, true},
      {-1, 3600, kNow, false},
      {INT64_MIN, 0, kNow, false},
      {kNow + 10, 3600, kNow, false},
      {INT64_MAX - 1, INT64_MAX, kNow, false},
      {kNow, -10, kNow, true},
  };
  for (const TCase& c : kCases) {
    EXPECT_EQ(IsSessionExpired(c.Created, c.LifeTime, c.Now), c.Expired)
        << c.Created << " + " << c.LifeTime << " vs " << c.Now;
  }
}

TEST(SessionFilePath, Table) {
  struct TCase {
    const char* SessionPath;
    const char* Expected;
  };
  // A trailing slash is not doubled, a trailing backslash also counts as a separator, and an empty
  // directory gives a path at the root.
  const TCase kCases[] = {
      {"/var/lib/s", "/var/lib/s/0123456789abcdef0123456789abcdef.ini"},
      {"/var/lib/s/", "/var/lib/s/0123456789abcdef0123456789abcdef.ini"},
      {"s\\", "s\\0123456789abcdef0123456789abcdef.ini"},
      {"", "/0123456789abcdef0123456789abcdef.ini"},
  };
  for (const TCase& c : kCases) EXPECT_EQ(SessionFilePath(c.SessionPath, kId), c.Expected);
}

TEST(NewSessionId, ShapeAndUniqueness) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Four threads call NewSessionId at once; 4 × 500 = 2000 ids must give 2000 distinct values.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewSessionId());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& ids : made) {
    for (const std::string& id : ids) {
      EXPECT_TRUE(IsSessionId(id)) << id;
      distinct.insert(id);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(RandomString, LengthAndAlphabet) {
  // Sixty-two characters: digits, then lowercase and uppercase letters.
  const std::string kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int32_t length : {1, 9, 22, 32, 1000}) {
    std::string text = RandomString(length);
    EXPECT_EQ(text.size(), static_cast<size_t>(length));
    EXPECT_EQ(text.find_first_not_of(kAlphabet), std::string::npos) << text;
  }
  // 62 * 200 draws: every character turns up (a miss has odds below 1e-80).
  std::string many = RandomString(62 * 200);
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), kAlphabet.size());
}

}  // namespace
}  // namespace tesk
