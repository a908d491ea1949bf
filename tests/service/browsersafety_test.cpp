// The browser-facing defaults of the real binary: the session cookie's
// attributes, refused cross-site writes, session renewal at login, static
// file validators and ranges (also through curl, a real client) and the
// request body limit.
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/site.h"
#include "support/sqlitefile.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::StatusCode;
using testing::TAnswer;
using testing::TSite;

// A site with a write route open to anyone, a login that stores a row and
// renews the session, and a route guarded by the stored row.
class BrowserSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string db = site_.Dir() + "/app.db";
    testing::ExecSqlite(db, "CREATE TABLE t (x INTEGER)");
    site_.AddConfig("\"DB\": {\"driver\": \"sqlite\", \"database\": \"" + db + "\"}");
    site_.AddRoute("note.json", R"j({"url": "/api/note",
      "post": {"enabled": true, "action": {"return": "json"}}})j");
    site_.AddRoute("login.json", testing::kMemberLoginRoute);
    site_.AddRoute("me.json", R"j({"url": "/api/me",
      "get": {"enabled": true, "session_conditions": [
        {"field": "role", "s_operator": "=", "value": "member"}],
        "action": {"return": "json"}}})j");
    site_.AddPublicFile("404.html", "gone");
  }

  // A fresh session's identifier.
  std::string NewSession() { return TSite::SessionOf(site_.Get("/api/me")); }

  // A POST of the write route with extra header lines ("Name: value\r\n").
  TAnswer PostNote(const std::string& cookie, const std::string& headers) {
    std::string request =
        "POST /api/note HTTP/1.1\r\nHost: localhost:" + std::to_string(site_.Port()) +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n" + headers;
    if (!cookie.empty()) request += "Cookie: sid=" + cookie + "\r\n";
    return site_.Raw(request + "\r\na=1");
  }

  TSite site_;
};

TEST_F(BrowserSafetyTest, SessionCookieIsHttpOnlyAndSameSiteLaxByDefault) {
  site_.Start();
  const std::optional<std::string> cookie = site_.Get("/").Header("Set-Cookie");
  ASSERT_TRUE(cookie.has_value());
  EXPECT_TRUE(cookie->ends_with(" GMT; path=/; HttpOnly; SameSite=Lax")) << *cookie;
}

TEST_F(BrowserSafetyTest, ConfiguredCookieAttributesReplaceTheTail) {
  site_.AddConfig("\"SessionCookieAttributes\": \"HttpOnly; SameSite=Strict; Secure\"");
  site_.Start();
  const std::optional<std::string> cookie = site_.Get("/").Header("Set-Cookie");
  ASSERT_TRUE(cookie.has_value());
  EXPECT_TRUE(cookie->ends_with(" GMT; path=/; HttpOnly; SameSite=Strict; Secure")) << *cookie;
}

struct TWriteCase {
  const char* Name;
  bool WithSession;
  std::string Headers;
  int Code;
};

TEST_F(BrowserSafetyTest, CrossSiteWritesWithASessionAreRefusedAndLogged) {
  site_.AddConfig("\"AllowedOrigins\": [\"https://partner.example\"]");
  site_.Start();
  const std::string own = "Origin: http://localhost:" + std::to_string(site_.Port()) + "\r\n";
  const TWriteCase kCases[] = {
      {"forged form (Origin)", true, "Origin: http://evil.example\r\n", 403},
      {"forged form (Sec-Fetch-Site)", true,
       "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n", 403},
      {"own page", true, own, 200},
      {"own page (Sec-Fetch-Site)", true, "Sec-Fetch-Site: same-origin\r\n" + own, 200},
      {"allowed origin", true, "Sec-Fetch-Site: cross-site\r\nOrigin: https://partner.example\r\n",
       200},
      {"no browser headers", true, "", 200},
      {"no session cookie", false, "Origin: http://evil.example\r\n", 200},
  };
  for (const TWriteCase& row : kCases) {
    const TAnswer answer = PostNote(row.WithSession ? NewSession() : "", row.Headers);
    EXPECT_EQ(StatusCode(answer), row.Code) << row.Name << "\n" << answer.Body;
  }
  EXPECT_TRUE(site_.Process().WaitForLog(
      "\tWarn\tRequest\tCross-site write refused: POST /api/note from origin http://evil.example"))
      << site_.Process().Log();
}

TEST_F(BrowserSafetyTest, CrossSiteWritesAllowTurnsTheCheckOff) {
  site_.AddConfig("\"CrossSiteWrites\": \"allow\"");
  site_.Start();
  EXPECT_EQ(StatusCode(PostNote(NewSession(), "Sec-Fetch-Site: cross-site\r\n")), 200);
}

TEST_F(BrowserSafetyTest, LoginRenewsTheSession) {
  site_.Start();
  const std::string planted = NewSession();
  const TAnswer login = site_.Post("/api/login", "login=ann", planted);
  ASSERT_EQ(StatusCode(login), 200) << login.Body;
  const std::string renewed = TSite::SessionOf(login);
  ASSERT_EQ(renewed.size(), 32u) << "the login answer carries a new cookie";
  EXPECT_NE(renewed, planted);
  EXPECT_TRUE(login.Header("Set-Cookie")->ends_with("; HttpOnly; SameSite=Lax"));

  EXPECT_EQ(StatusCode(site_.Get("/api/me", renewed)), 200);
  const TAnswer old = site_.Get("/api/me", planted);
  EXPECT_EQ(StatusCode(old), 403) << "the planted identifier is not logged in";
  EXPECT_NE(TSite::SessionOf(old), planted) << "and is no longer recognised";
}

// Requests on the identifier being renewed meet the session before or no
// session; never a half-moved one.
TEST_F(BrowserSafetyTest, RequestsDuringRenewalSeeTheOldSessionOrNone) {
  site_.Start();
  for (int round = 0; round < 5; ++round) {
    const std::string planted = NewSession();
    std::vector<TAnswer> answers(8);
    std::vector<std::thread> readers;
    for (TAnswer& answer : answers) {
      readers.emplace_back([&] { answer = site_.Get("/api/me", planted); });
    }
    const TAnswer login = site_.Post("/api/login", "login=ann", planted);
    for (std::thread& reader : readers) reader.join();
    ASSERT_EQ(StatusCode(login), 200);
    // The login's row went to the new identifier only: whether a reader
    // came before the move (the planted session) or after it (a fresh one),
    // it is not logged in.
    for (const TAnswer& answer : answers) EXPECT_EQ(StatusCode(answer), 403) << answer.Body;
  }
}

TEST_F(BrowserSafetyTest, BodyAboveMaxBodySizeIsRefusedBeforeItIsRead) {
  site_.AddConfig("\"MaxBodySize\": 1000");
  site_.Start();
  const std::string head =
      "POST /api/note HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: ";
  EXPECT_EQ(StatusCode(site_.Raw(head + "1000\r\n\r\n" + std::string(1000, 'a'))), 200);
  // Only the head is sent: the answer must come without waiting for the body.
  const auto start = std::chrono::steady_clock::now();
  const TAnswer refused = site_.Raw(head + "1001\r\n\r\n");
  EXPECT_EQ(StatusCode(refused), 413) << refused.Body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// ---------------------------------------------------------------------------
// Static files through curl.

// Runs curl with args against the site; returns what -w printed.
std::string Curl(const std::string& args) {
  const std::string command = "curl -s --max-time 10 " + args + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
      output.append(buffer.data(), got);
    }
    ::pclose(pipe);
  }
  return output;
}

class StaticCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("curl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
    for (int i = 0; i < 5000; ++i) big_ += std::to_string(i % 10);
    site_.AddPublicFile("404.html", "gone");
    site_.AddPublicFile("app.js", "console.log(1);\n");
    site_.AddPublicFile("big.txt", big_ + big_ + big_ + big_);  // 20000 bytes: sent by sendfile
    site_.AddConfig("\"StaticCacheControl\": \"no-cache\"");
    site_.Start();
  }

  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(site_.Port()) + "/" + name;
  }
  std::string Out() const { return site_.Dir() + "/out"; }
  std::string OutBytes() const { return testing::ReadFileBytes(Out()); }

  TSite site_;
  std::string big_;
};

TEST_F(StaticCurlTest, CurlRevalidatesByDateAndByTag) {
  const std::string head = Curl("-D - -o /dev/null " + Url("app.js"));
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Last-Modified: "), std::string::npos) << head;
  EXPECT_NE(head.find("ETag: \""), std::string::npos) << head;

  // -z with the file itself sends its modification time as If-Modified-Since.
  const std::string local = site_.PublicDir() + "app.js";
  EXPECT_EQ(Curl("-o " + Out() + " -w '%{http_code}' -z " + local + " " + Url("app.js")), "304");
  const std::string etags = site_.Dir() + "/etag";
  EXPECT_EQ(Curl("-o " + Out() + " -w '%{http_code}' --etag-save " + etags + " " + Url("app.js")),
            "200");
  EXPECT_EQ(
      Curl("-o " + Out() + " -w '%{http_code}' --etag-compare " + etags + " " + Url("app.js")),
      "304");

  // A new version: the saved tag no longer matches.
  site_.AddPublicFile("app.js", "console.log(2);\n");
  EXPECT_EQ(
      Curl("-o " + Out() + " -w '%{http_code}' --etag-compare " + etags + " " + Url("app.js")),
      "200");
  EXPECT_EQ(OutBytes(), "console.log(2);\n");
}

TEST_F(StaticCurlTest, CurlGetsOneRangeOrA416) {
  const struct {
    const char* Range;
    const char* Code;
    std::string Bytes;
  } kCases[] = {
      {"0-3", "206", "cons"},
      {"8-", "206", "log(2);\n"},
      {"-4", "206", "2);\n"},
      {"100-", "416", ""},
  };
  site_.AddPublicFile("app.js", "console.log(2);\n");
  for (const auto& row : kCases) {
    EXPECT_EQ(Curl("-o " + Out() + " -w '%{http_code}' -r " + row.Range + " " + Url("app.js")),
              row.Code)
        << row.Range;
    if (std::string(row.Code) == "206") {
      EXPECT_EQ(OutBytes(), row.Bytes) << row.Range;
    }
  }
  // A range of a large file, deep inside it.
  EXPECT_EQ(Curl("-o " + Out() + " -w '%{http_code}' -r 17000-17009 " + Url("big.txt")), "206");
  EXPECT_EQ(OutBytes(), big_.substr(2000, 10));
}

}  // namespace
}  // namespace tesk
