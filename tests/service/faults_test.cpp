// Faults around the real binary while it serves: the database server going
// away and coming back, the session directory full or read-only, a public
// file changing under a download, route files rewritten during reloads and
// the log file unwritable. Each case checks what the clients get,
// what the log says and that no request is lost or left half done.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/site.h"
#include "support/testdb.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::StatusCode;
using testing::TAnswer;
using testing::TSite;

constexpr const char* kEmptyJson = "{\"Result\":[], \"Affected\": 0}\n";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The log lines other than request records, to show with a failure.
std::string UnusualLogLines(const std::string& log) {
  std::string lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!Contains(line, "\tRequest\t")) lines += line + "\n";
  }
  return lines;
}

// Runs the test servers' control script ("stop-pg", "start-mysql", ...).
void ControlServer(const std::string& command) {
  const std::string line = std::string(TESK_SOURCE_DIR) + "/tests/support/dbservers.sh " + command +
                           " '" + testing::TestDbDir() + "' >/dev/null";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// Counts answers by their kind, from several threads.
class TTally {
 public:
  void Add(const std::string& kind, const TAnswer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[kind];
    if (kind == "other" && others_.size() < 5) {
      others_.push_back(answer.StatusLine() + " / " + answer.Body);
    }
  }
  int Count(const std::string& kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = counts_.find(kind);
    return found == counts_.end() ? 0 : found->second;
  }
  std::string Others() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& other : others_) text += other + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::vector<std::string> others_;
};

// Runs body on threads threads until Stop is set.
class TLoad {
 public:
  TLoad(int threads, std::function<void(int thread, int round)> body) {
    for (int thread = 0; thread < threads; ++thread) {
      threads_.emplace_back([this, body, thread] {
        for (int round = 0; !stop_; ++round) body(thread, round);
      });
    }
  }
  ~TLoad() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// The database server stops and starts again under load.

struct TDbServer {
  const char* Name;
  const char* Suffix;  // of the control script's commands
  testing::TSiteDatabase (*Database)();
  std::string (*Sql)(const std::string&);
};

const TDbServer kPostgres = {"PostgreSQL", "-pg", &testing::PostgresDatabase,
                             &testing::PostgresSql};
const TDbServer kMariaDb = {"MariaDB", "-mysql", &testing::MariaDbDatabase, &testing::MariaDbSql};

class DatabaseOutageTest : public ::testing::TestWithParam<const TDbServer*> {};

TEST_P(DatabaseOutageTest, OutageAnswers500AndServiceResumes) {
  const TDbServer& server = *GetParam();
  server.Sql(
      "drop table if exists fault_rows; create table fault_rows (id integer primary key);"
      " insert into fault_rows values (0);");
  TSite site;
  site.SetDatabase(server.Database());
  site.AddRoute("rows.json", R"J({"url": "/api/rows",
  "get": {"enabled": true, "execute": "read",
          "sql": "select count(*) as n from fault_rows where id = 0",
          "action": {"return": "json"}},
  "post": {"enabled": true, "execute": "write", "sql": "insert into fault_rows values (:id)",
           "fields": [{"name": "id", "escape": "integer"}], "action": {"return": "json"}}})J");
  site.Start();
  const pid_t pid = site.Process().Pid();
  const std::string readOk = "{\"Result\":[{\"n\":\"1\"}], \"Affected\": 0}\n";
  ASSERT_EQ(site.Get("/api/rows").Body, readOk) << site.Process().Log();

  // Readers and writers; every write carries its own id, so the table shows
  // which acknowledged writes were kept.
  TTally tally;
  std::mutex ackedMutex;
  std::vector<int> acked;
  std::atomic<bool> outage{false};
  TLoad load(6, [&](int thread, int round) {
    const bool write = round % 3 == 2;
    const int id = 1 + thread * 1000000 + round;
    const auto started = std::chrono::steady_clock::now();
    TAnswer answer =
        write ? site.Post("/api/rows", "id=" + std::to_string(id)) : site.Get("/api/rows");
    const std::string phase = outage ? "during " : "";
    if (StatusCode(answer) == 200 &&
        answer.Body == (write ? "{\"Result\":[], \"Affected\": 1}\n" : readOk)) {
      tally.Add(phase + "ok", answer);
      if (write) {
        std::lock_guard<std::mutex> lock(ackedMutex);
        acked.push_back(id);
      }
    } else if (StatusCode(answer) == 500 && answer.Body == kEmptyJson) {
      tally.Add(phase + "500", answer);
    } else if (StatusCode(answer) == 200 && answer.Body == kEmptyJson) {
      // A statement whose server went away after it was sent ("Database
      // write error: ..." or "Database read error: ..."): answered as a
      // failed write or read, with the status unchanged.
      tally.Add(write ? "write failed" : "read failed", answer);
    } else {
      answer.Body += " after " +
                     std::to_string((std::chrono::steady_clock::now() - started) / 1ms) + " ms, " +
                     phase;
      tally.Add("other", answer);
    }
  });
  std::this_thread::sleep_for(500ms);
  outage = true;
  ControlServer(std::string("stop") + server.Suffix);
  std::this_thread::sleep_for(1s);
  ControlServer(std::string("start") + server.Suffix);
  outage = false;
  std::this_thread::sleep_for(1s);
  load.Stop();

  EXPECT_EQ(tally.Count("other"), 0) << tally.Others() << UnusualLogLines(site.Process().Log());
  EXPECT_GT(tally.Count("during 500"), 0);
  EXPECT_GT(tally.Count("ok"), 0);
  // Once the server is back, the pool's connections work again.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(site.Get("/api/rows").Body, readOk);
  EXPECT_TRUE(site.Process().Running());
  EXPECT_EQ(site.Process().Pid(), pid);
  EXPECT_TRUE(Contains(site.Process().Log(), "DB connection error: ")) << site.Process().Log();

  // Every acknowledged write is in the table.
  std::string list = "0";
  for (int id : acked) list += "," + std::to_string(id);
  EXPECT_EQ(server.Sql("select count(*) from fault_rows where id in (" + list + ");"),
            std::to_string(acked.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(Servers, DatabaseOutageTest, ::testing::Values(&kPostgres, &kMariaDb),
                         [](const auto& Info) { return std::string(Info.param->Name); });

// The readiness path follows the database server: ready while it runs, 503
// with a reason (never the password) while it is down, ready again once it
// is back; the health path stays 200 throughout.
TEST_P(DatabaseOutageTest, ReadinessFollowsTheServer) {
  const TDbServer& server = *GetParam();
  TSite site;
  site.SetDatabase(server.Database());
  site.AddConfig("\"HealthPath\": \"/healthz\", \"ReadyPath\": \"/readyz\"");
  site.Start();
  ASSERT_EQ(StatusCode(site.Get("/readyz")), 200);

  ControlServer(std::string("stop") + server.Suffix);
  const TAnswer down = site.Get("/readyz");
  const int healthWhileDown = StatusCode(site.Get("/healthz"));
  ControlServer(std::string("start") + server.Suffix);
  EXPECT_EQ(healthWhileDown, 200);
  EXPECT_EQ(StatusCode(down), 503);
  EXPECT_TRUE(down.Body.starts_with("database unavailable: ")) << down.Body;
  EXPECT_EQ(std::count(down.Body.begin(), down.Body.end(), '\n'), 1) << down.Body;
  EXPECT_FALSE(Contains(down.Body, testing::TestDbSettings().password));

  int code = 0;
  for (int i = 0; i < 100 && (code = StatusCode(site.Get("/readyz"))) != 200; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(code, 200);
  EXPECT_EQ(StatusCode(site.Get("/healthz")), 200);
}

// Sessions in the database: while its server is down a visitor with a
// cookie gets 503 and an Error line (never the password), not a dropped
// connection nor a new session that would log him out; once the server is
// back the same cookie is served again.
TEST_P(DatabaseOutageTest, SessionStoreDownAnswers503) {
  const TDbServer& server = *GetParam();
  server.Sql("drop table if exists tesk_sessions_outage;");
  TSite site;
  site.SetDatabase(server.Database());
  site.AddConfig("\"SessionStore\": \"database\", \"SessionTable\": \"tesk_sessions_outage\"");
  site.AddPublicFile("a.txt", "hello");
  site.Process().SetSystemConfig(site.ConfigText());
  ASSERT_EQ(site.Process().RunToEnd({"--init-sessions"}), 0) << site.Process().Stdout();
  site.Start();
  const std::string cookie(32, 'a');
  ASSERT_EQ(StatusCode(site.Get("/a.txt", cookie)), 200);

  ControlServer(std::string("stop") + server.Suffix);
  const TAnswer down = site.Get("/a.txt", cookie);
  ControlServer(std::string("start") + server.Suffix);
  EXPECT_EQ(StatusCode(down), 503) << down.Body;
  EXPECT_FALSE(down.Header("Set-Cookie").has_value());
  EXPECT_TRUE(site.Process().WaitForLog("Session store unavailable: ")) << site.Process().Log();
  EXPECT_FALSE(Contains(site.Process().Log(), testing::TestDbSettings().password));

  int code = 0;
  for (int i = 0; i < 100 && (code = StatusCode(site.Get("/a.txt", cookie))) != 200; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(code, 200);
}

// ---------------------------------------------------------------------------
// The session directory on a small tmpfs that runs out of space or inodes,
// or turns read-only.

// Fills the file system of dir: with one big file when inodes is false,
// with empty files otherwise. The files are named "filler*".
void FillFileSystem(const std::string& dir, bool inodes) {
  if (!inodes) {
    int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(65536, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    return;
  }
  for (int i = 0;; ++i) {
    int fd = ::open((dir + "/filler" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
}

void EmptyFileSystem(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("filler")) {
      std::filesystem::remove(entry.path());
    }
  }
}

// Whether every entry of the session directory is a whole session file.
std::string BrokenSessionFiles(const TSite& site) {
  std::string broken;
  for (const std::string& name : site.SessionDirEntries()) {
    if (name.starts_with("filler")) continue;
    const std::string text = testing::ReadFileBytes(site.SessionDir() + "/" + name);
    if (!name.ends_with(".ini") || !text.starts_with("[Main]\n") ||
        !Contains(text, "time_created=")) {
      broken += name + " ";
    }
  }
  return broken;
}

// One way to break the session directory, and what a visitor without a
// session gets meanwhile.
struct TSessionFault {
  const char* Name;
  std::function<void(const std::string&dir)> Break, Mend;
  int Status;          // the answer to a request that needs a new session
  const char* Logged;  // the system's error text in the log; nullptr: none
};

constexpr const char* kSessionMount = "size=256k,nr_inodes=400,mode=0700";

// Waits until the clock's second changes. New sessions of one second share
// one file, so those of the second a fault began in may still be made as
// its links, needing no space and no inode; a fault shows from the next
// second on.
void WaitForTheNextSecond() {
  const std::time_t now = std::time(nullptr);
  while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Runs faults one after the other on a site whose session directory is a
// small tmpfs: while broken, requests that need a new session fail without
// a cookie, a visitor with a session is served, and no partial session file
// is left; once mended, new sessions work again.
void CheckSessionFaults(const std::vector<TSessionFault>& faults) {
  TSite site;
  testing::MountTmpfs(site.SessionDir(), kSessionMount);
  site.AddPublicFile("index.html", "<p>home</p>");
  site.Start();
  const std::string kept = TSite::SessionOf(site.Get("/"));
  ASSERT_EQ(kept.size(), 32u) << site.Process().Log();
  for (const TSessionFault& fault : faults) {
    SCOPED_TRACE(fault.Name);
    const size_t logBefore = site.Process().Log().size();
    fault.Break(site.SessionDir());
    WaitForTheNextSecond();
    for (int i = 0; i < 5; ++i) {
      TAnswer fresh = site.Get("/");
      EXPECT_EQ(StatusCode(fresh), fault.Status) << fresh.StatusLine() << fresh.Body;
      EXPECT_EQ(TSite::SessionOf(fresh), "");
    }
    // A visitor whose session exists needs no write.
    TAnswer known = site.Get("/", kept);
    EXPECT_EQ(StatusCode(known), 200);
    EXPECT_EQ(known.Body, "<p>home</p>");
    if (fault.Logged) {
      EXPECT_TRUE(Contains(site.Process().Log().substr(logBefore), fault.Logged))
          << site.Process().Log().substr(logBefore);
    }
    fault.Mend(site.SessionDir());
    EXPECT_EQ(BrokenSessionFiles(site), "");
    TAnswer after = site.Get("/");
    EXPECT_EQ(StatusCode(after), 200);
    EXPECT_EQ(after.Body, "<p>home</p>");
    const std::string id = TSite::SessionOf(after);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(std::filesystem::exists(site.SessionDir() + "/" + id + ".ini"));
  }
  EXPECT_TRUE(site.Process().Running());
}

// A full directory is a shortage: 503, reported once per burst of failures
// (so the second case, within the same burst, adds no record).
TEST(SessionDirectoryFaultTest, FullDirectoryFailsCleanlyAndRecovers) {
  CheckSessionFaults({
      {"no space", [](const std::string& dir) { FillFileSystem(dir, false); }, &EmptyFileSystem,
       503, "Service Unavailable: "},
      {"no inodes", [](const std::string& dir) { FillFileSystem(dir, true); }, &EmptyFileSystem,
       503, nullptr},
  });
}

// ---------------------------------------------------------------------------
// A public file changes while a client downloads it.

TEST(PublicFileFaultTest, FileChangesUnderADownload) {
  const size_t kSize = 64 << 20;
  std::string original(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) original[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  struct TCase {
    const char* Name;
    std::function<void(const std::string& path)> Change;
    bool Whole;  // the client still gets every byte of the original
  };
  const TCase cases[] = {
      {"replaced by a rename",
       [](const std::string& path) {
         std::ofstream(path + ".new") << "new";
         std::filesystem::rename(path + ".new", path);
       },
       true},
      {"deleted", [](const std::string& path) { std::filesystem::remove(path); }, true},
      {"grown", [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; },
       true},
      {"truncated", [](const std::string& path) { std::filesystem::resize_file(path, 1000); },
       false},
  };
  TSite site;
  site.AddPublicFile("ok.txt", "ok");
  site.Start();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = site.PublicDir() + "big.bin";
    site.AddPublicFile("big.bin", original);
    int fd = testing::ConnectLoopback(site.Port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Read a little, so that the answer is under way but far from done.
    std::string wire;
    char buffer[65536];
    while (wire.size() < 100000) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      wire.append(buffer, static_cast<size_t>(got));
    }
    c.Change(path);
    const auto started = std::chrono::steady_clock::now();
    wire += testing::ReadUntilClosed(fd);
    ::close(fd);
    // The connection ends at once either way: no client waits for bytes
    // that never come.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    TAnswer answer = testing::SplitAnswer(wire, true);
    EXPECT_EQ(StatusCode(answer), 200);
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(kSize));
    if (c.Whole) {
      EXPECT_TRUE(answer.Body == original) << answer.Body.size();
    } else {
      // Fewer bytes than announced, so the client sees the answer is cut.
      // Which bytes arrive after the point of truncation is not checked:
      // sendfile hands the socket references to the file's cached pages,
      // so pages queued before the truncation go out as they are at
      // transmission time (seen here: zeros and bytes of other offsets).
      EXPECT_LT(answer.Body.size(), kSize);
      EXPECT_EQ(answer.Body.substr(0, 100000), original.substr(0, 100000));
    }
    EXPECT_EQ(site.Get("/ok.txt").Body, "ok");
    std::filesystem::remove(path);
  }
  EXPECT_TRUE(site.Process().Running());
}

// ---------------------------------------------------------------------------
// Route files rewritten while reloads run.

std::string VersionRoute(const std::string& version) {
  return R"({"url": "/api/version", "get": {"enabled": true, "execute": "read",
  "sql": "select ')" +
         version + R"(' as v", "action": {"return": "json"}}})";
}

std::string VersionAnswer(const std::string& version) {
  return "{\"Result\":[{\"v\":\"" + version + "\"}], \"Affected\": 0}\n";
}

TEST(RouteReloadFaultTest, RouteFilesRewrittenDuringReloads) {
  TSite site;
  site.SetDatabase(testing::PostgresDatabase());
  const std::string path = site.RouteDir() + "/version.json";
  site.AddRoute("version.json", VersionRoute("A"));
  site.Start();
  ASSERT_EQ(site.Get("/api/version").Body, VersionAnswer("A")) << site.Process().Log();

  // Writers replace the file by a rename (as deployment tools do) or rewrite
  // it in place; a reader may then meet a half-written file.
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "renamed");
    const size_t logBefore = site.Process().Log().size();
    TTally tally;
    TLoad load(5, [&](int thread, int round) {
      if (thread == 0) {
        const std::string text = VersionRoute(round % 2 ? "B" : "A");
        if (inPlace) {
          std::ofstream(path, std::ios::trunc) << text;
        } else {
          std::ofstream(path + ".tmp") << text;
          std::filesystem::rename(path + ".tmp", path);
        }
        return;
      }
      if (thread == 1) {
        TAnswer answer = site.Reload();
        tally.Add(answer.Body == "Reloaded.\n" ? "reloaded" : "other", answer);
        return;
      }
      TAnswer answer = site.Get("/api/version");
      if (answer.Body == VersionAnswer("A") || answer.Body == VersionAnswer("B")) {
        tally.Add("version", answer);
      } else if (inPlace && StatusCode(answer) == 404) {
        tally.Add("missing", answer);
      } else {
        tally.Add("other", answer);
      }
    });
    std::this_thread::sleep_for(2s);
    load.Stop();
    EXPECT_EQ(tally.Count("other"), 0)
        << tally.Others() << UnusualLogLines(site.Process().Log().substr(logBefore));
    EXPECT_GT(tally.Count("reloaded"), 10);
    EXPECT_GT(tally.Count("version"), 10);
    // A route may only be missing while its file could not be read whole,
    // and the log says so.
    if (tally.Count("missing") > 0) {
      EXPECT_TRUE(
          Contains(site.Process().Log().substr(logBefore), "Router config error in " + path))
          << tally.Count("missing");
    }
  }
  site.AddRoute("version.json", VersionRoute("C"));
  EXPECT_EQ(site.Reload().Body, "Reloaded.\n");
  EXPECT_EQ(site.Get("/api/version").Body, VersionAnswer("C"));
  EXPECT_TRUE(site.Process().Running());
}

// ---------------------------------------------------------------------------
// The log file cannot be written while requests are served. The server keeps
// its log open, so the file system under it cannot be remounted read-only
// meanwhile (the kernel refuses while a file is open for writing); what can
// happen is that the file is taken away (rotation, a cleanup) and nothing
// can be created in its place: here a directory takes the file's name.

TEST(LogFileFaultTest, UnwritableLogKeepsServing) {
  TSite site;
  site.AddPublicFile("page.html", "<p>page</p>");
  site.Start();
  ASSERT_EQ(site.Get("/page.html?before").Body, "<p>page</p>");
  ASSERT_TRUE(site.Process().WaitForLog("/page.html?before"));

  const std::filesystem::path logFile = site.Process().LogDir() + "/tesk.log";
  std::filesystem::remove(logFile);
  std::filesystem::create_directory(logFile);
  for (int i = 0; i < 20; ++i) {
    TAnswer answer = site.Get("/page.html?during" + std::to_string(i));
    EXPECT_EQ(StatusCode(answer), 200);
    EXPECT_EQ(answer.Body, "<p>page</p>");
  }
  EXPECT_EQ(StatusCode(site.Get("/missing")), 404);
  EXPECT_TRUE(site.Process().Running());
  std::filesystem::remove(logFile);

  // Records are appended to a new file once one can be created; those of
  // the unwritable time are gone, not half written.
  EXPECT_EQ(site.Get("/page.html?after").Body, "<p>page</p>");
  EXPECT_TRUE(site.Process().WaitForLog("/page.html?after")) << site.Process().Log();
  const std::string log = site.Process().Log();
  EXPECT_FALSE(Contains(log, "?during"));
  for (const std::string& message : site.Process().LogMessages()) EXPECT_FALSE(message.empty());
}

}  // namespace
}  // namespace tesk
