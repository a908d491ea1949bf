// TSite: the real binary serving a small site of the test's own (a public
// directory, route files and sessions in the test's directory, optionally one
// of the PostgreSQL/MariaDB test servers), and a client that sends one
// request per connection, for the black-box fault and security tests.
//
// One object per test; the process is killed with the object. Requests may
// be sent from several threads at once (each opens its own connection).
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/answer.h"
#include "support/teskprocess.h"
#include "support/testdb.h"

namespace tesk::testing {

// The database of a site: the driver word and the host text of the server.
struct TSiteDatabase {
  std::string Driver;  // "" for none
  std::string Host;
};

// A login route (POST /api/login with the form field "login") that stores
// the caller's login and the role "member" in the session and renews the
// session identifier.
inline constexpr const char* kMemberLoginRoute = R"j({"url": "/api/login",
    "post": {"enabled": true, "execute": "read",
        "sql": "select :login as login, 'member' as role",
        "fields": [{"name": "login", "escape": "string"}],
        "action": {"return": "json", "session_set": "RESULT_FIRST_ROW", "session_renew": true}}})j";

inline TSiteDatabase PostgresDatabase() { return {"postgre", TestPgSocketDir()}; }
inline TSiteDatabase MariaDbDatabase() { return {"mysql", TestMysqlSocket()}; }

// The status code of an answer; 0 when nothing (or no head) came back.
inline int StatusCode(const TAnswer& answer) {
  const std::string& line = answer.StatusLine();
  return line.size() >= 12 && line.starts_with("HTTP/1.") ? std::stoi(line.substr(9, 3)) : 0;
}

// Escapes text for a JSON string.
inline std::string JsonText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Mounts a tmpfs with options on dir (in the test's own mount namespace);
// fails the test when it cannot.
inline void MountTmpfs(const std::string& dir, const std::string& options) {
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()), 0)
      << dir << ": " << std::error_code(errno, std::generic_category()).message();
}

class TSite {
 public:
  TSite() {
    std::filesystem::create_directories(PublicDir());
    std::filesystem::create_directories(RouteDir());
  }

  TTeskProcess& Process() { return tesk_; }
  std::string Dir() const { return tesk_.Dir().Path(); }
  std::string PublicDir() const { return Dir() + "/public/"; }
  std::string RouteDir() const { return Dir() + "/routes"; }
  std::string SessionDir() const { return Dir() + "/sessions"; }
  uint16_t Port() const { return port_; }
  const std::string& Secret() const { return secret_; }

  void SetDatabase(TSiteDatabase database) { database_ = std::move(database); }
  // Further configuration members, written as JSON ("\"ReadTimeout\": 2").
  void AddConfig(const std::string& members) { extra_ += ", " + members; }
  void AddPublicFile(const std::string& name, const std::string& bytes) {
    tesk_.Dir().Write("public/" + name, bytes);
  }
  void AddRoute(const std::string& name, const std::string& json) {
    tesk_.Dir().Write("routes/" + name, json);
  }

  // The configuration text, password included.
  std::string ConfigText() const {
    std::string db;
    if (!database_.Driver.empty()) {
      TTestDbSettings settings = TestDbSettings();
      db = ", \"DB\": {\"driver\": \"" + database_.Driver + "\", \"host\": \"" +
           JsonText(database_.Host) + "\", \"database\": \"" + settings.database +
           "\", \"user\": \"" + settings.user + "\", \"password\": \"" +
           JsonText(settings.password) + "\", \"charset\": \"utf8\", \"pool_size\": 4}";
    }
    return "{\"Port\": " + std::to_string(port_) + ", \"PublicPath\": \"" + PublicDir() +
           "\", \"RoutePath\": \"" + RouteDir() + "\", \"SessionPath\": \"" + SessionDir() +
           "\", \"SessionName\": \"sid\", \"SessionLifeTime\": 3600, \"Secret\": \"" + secret_ +
           "\", \"File404\": \"404.html\"" + extra_ + db + "}";
  }

  // Starts the binary in the foreground and waits for its port.
  void Start() {
    tesk_.SetSystemConfig(ConfigText());
    tesk_.SetProgramConfig(ConfigText());
    tesk_.Start({"-r"});
    ASSERT_TRUE(TTeskProcess::WaitForPort(port_)) << tesk_.Log();
  }

  // Sends request raw on a connection of its own.
  // Sent is false when nothing came back; the body then says whether the
  // connection could not even be made.
  TAnswer Raw(const std::string& request) {
    int fd = ConnectLoopback(port_);
    if (fd < 0) {
      TAnswer failed;
      failed.Body =
          "<no connection: " + std::error_code(errno, std::generic_category()).message() + ">";
      return failed;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string wire;
    std::string end = "closed";
    for (char buffer[65536];;) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      // A timed receive is not restarted after a signal.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) end = std::error_code(errno, std::generic_category()).message();
      if (got <= 0) break;
      wire.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    TAnswer answer = SplitAnswer(wire, !wire.empty());
    if (wire.empty()) answer.Body = "<no answer: " + end + ">";
    return answer;
  }
  TAnswer Get(const std::string& target, const std::string& cookie = "") {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!cookie.empty()) request += "Cookie: sid=" + cookie + "\r\n";
    return Raw(request + "\r\n");
  }
  TAnswer Post(const std::string& target, const std::string& form, const std::string& cookie = "") {
    std::string request = "POST " + target +
                          " HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                          "application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(form.size()) + "\r\n";
    if (!cookie.empty()) request += "Cookie: sid=" + cookie + "\r\n";
    return Raw(request + "\r\n" + form);
  }
  TAnswer Reload() { return Get("/tesk_reload?secret=" + secret_); }

  // The session identifier an answer set, "" when none.
  static std::string SessionOf(const TAnswer& answer) {
    std::optional<std::string> cookie = answer.Header("Set-Cookie");
    if (!cookie || !cookie->starts_with("sid=")) return "";
    return cookie->substr(4, 32);
  }

  // The names in the session directory.
  std::vector<std::string> SessionDirEntries() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(SessionDir(), error)) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

 private:
  TTeskProcess tesk_;
  uint16_t port_ = FreePort();
  std::string secret_ = "s3cr3t-Reload-Key";
  TSiteDatabase database_;
  std::string extra_;
};

}  // namespace tesk::testing
