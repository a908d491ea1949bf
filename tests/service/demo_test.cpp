// The demo site end to end, as a visitor's browser uses it: the real binary
// serves demo/ on a fresh SQLite database built from demo/schema.sql, and a
// client that keeps the session cookie logs in through the form, reads the
// guarded routes, adds a book, finds it on the HTML list and by searching,
// and meets the 404 page.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "support/answer.h"
#include "support/sqlitefile.h"
#include "support/teskprocess.h"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::RawExchange;
using testing::SplitAnswer;
using testing::TAnswer;
using testing::TTeskProcess;

// One visitor: every request carries the session cookie the server set last.
class TVisitor {
 public:
  explicit TVisitor(uint16_t port) : port_(port) {}

  TAnswer Get(const std::string& target) { return Send("GET", target, ""); }
  // "name=value" of the session cookie held now.
  const std::string& Cookie() const { return cookie_; }
  // A form posted as a browser does (application/x-www-form-urlencoded).
  TAnswer Post(const std::string& target, const std::string& form) {
    return Send("POST", target, form);
  }

 private:
  TAnswer Send(const std::string& method, const std::string& target, const std::string& form) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!cookie_.empty()) request += "Cookie: " + cookie_ + "\r\n";
    if (method == "POST") {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(form.size()) + "\r\n";
    }
    TAnswer answer = SplitAnswer(RawExchange(port_, request + "\r\n" + form), true);
    if (auto setCookie = answer.Header("Set-Cookie")) {
      cookie_ = setCookie->substr(0, setCookie->find(';'));
    }
    return answer;
  }

  uint16_t port_;
  std::string cookie_;
};

int Code(const TAnswer& answer) {
  const std::string& line = answer.StatusLine();
  return line.size() > 12 ? std::stoi(line.substr(9, 3)) : 0;
}

bool Has(const TAnswer& answer, const std::string& text) {
  return answer.Body.find(text) != std::string::npos;
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = tesk_.Dir() / "demo.db";
    testing::ExecSqlite(db_, testing::ReadFileBytes(TESK_SOURCE_DIR "/demo/schema.sql"));
    port_ = testing::FreePort();
    const std::string source = TESK_SOURCE_DIR;
    const std::string config =
        "{\"Port\": " + std::to_string(port_) + ", \"PublicPath\": \"" + source +
        "/demo/public\", \"RoutePath\": \"" + source + "/demo/routes\", \"SessionPath\": \"" +
        tesk_.Dir() / "sessions" +
        "\", \"SessionName\": \"tesk_sid\", \"SessionLifeTime\": 3600, \"Secret\": "
        "\"demo-secret\", \"File404\": \"404.html\", \"StaticCacheControl\": \"no-cache\", \"DB\": "
        "{\"driver\": \"sqlite\", "
        "\"database\": \"" +
        db_ + "\"}}";
    tesk_.SetSystemConfig(config);
    tesk_.SetProgramConfig(config);
  }

  TTeskProcess tesk_;
  std::string db_;
  uint16_t port_ = 0;
};

TEST_F(DemoTest, VisitorWalkThrough) {
  // The installation is checked first, as scripts/run.sh does.
  ASSERT_EQ(tesk_.RunToEnd({"--check"}), 0) << tesk_.Stdout();
  EXPECT_TRUE(tesk_.Stdout().ends_with(" files checked, no problems\n")) << tesk_.Stdout();

  tesk_.Start({"-r"});
  ASSERT_TRUE(TTeskProcess::WaitForPort(port_)) << tesk_.Log();
  TVisitor visitor(port_);

  TAnswer home = visitor.Get("/");
  EXPECT_EQ(Code(home), 200);
  EXPECT_TRUE(Has(home, "<form id=\"login\" action=\"/api/login\" method=\"post\">"));
  EXPECT_EQ(Code(visitor.Get("/js/app.js")), 200);
  TAnswer icon = visitor.Get("/favicon.ico");
  EXPECT_EQ(Code(icon), 200);
  EXPECT_EQ(icon.Header("Content-Type"), "image/x-icon");

  // Guarded while nobody is logged in; a wrong password changes nothing.
  EXPECT_EQ(Code(visitor.Get("/api/me")), 403);
  EXPECT_EQ(Code(visitor.Get("/mine")), 403);
  EXPECT_EQ(visitor.Post("/api/login", "login=demo&password=wrong").Body,
            "{\"Result\":[], \"Affected\": 0}\n");
  EXPECT_EQ(Code(visitor.Get("/api/me")), 403);

  // The login renews the session: the identifier held before is dead.
  const std::string before = visitor.Cookie();
  TAnswer login = visitor.Post("/api/login", "login=demo&password=demo");
  EXPECT_NE(visitor.Cookie(), before);
  EXPECT_EQ(login.Body,
            "{\"Result\":[{\"user_id\":\"1\",\"login\":\"demo\",\"name\":\"Dana Demo\","
            "\"role\":\"member\"}], \"Affected\": 0}\n");
  TAnswer me = visitor.Get("/api/me");
  EXPECT_EQ(Code(me), 200);
  EXPECT_EQ(me.Body,
            "{\"Result\":[{\"login\":\"demo\",\"name\":\"Dana Demo\",\"role\":\"member\"}], "
            "\"Affected\": 0}\n");

  // A new book, with markup in its title.
  EXPECT_EQ(visitor.Post("/api/books", "title=Tesk+%26+%3CSQL%3E&author=Ann+Other&year=2024").Body,
            "{\"Result\":[], \"Affected\": 1}\n");
  EXPECT_EQ(testing::QuerySqlite(db_,
                                 "SELECT id, title, author, year, added_by FROM books "
                                 "WHERE author = 'Ann Other'"),
            "5|Tesk & <SQL>|Ann Other|2024|demo");

  TAnswer list = visitor.Get("/books");
  EXPECT_EQ(Code(list), 200);
  EXPECT_EQ(list.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_TRUE(Has(list,
                  "<tr><td><a href=\"/book/5\">Tesk &amp; &lt;SQL&gt;</a></td>"
                  "<td>Ann Other</td><td>2024</td><td>-</td><td>demo</td></tr>"))
      << list.Body;
  EXPECT_FALSE(Has(list, "<SQL>"));
  EXPECT_TRUE(Has(visitor.Get("/mine"), "<a href=\"/book/5\">Tesk &amp; &lt;SQL&gt;</a>"));

  EXPECT_EQ(visitor.Get("/api/search?q=%3Csql").Body,
            "{\"Result\":[{\"id\":5,\"title\":\"Tesk & <SQL>\",\"author\":\"Ann Other\","
            "\"year\":2024}], \"Affected\": 0}\n");
  EXPECT_TRUE(Has(visitor.Get("/book/5"), "<h1>Tesk &amp; &lt;SQL&gt;</h1>"));

  // A missing book: the 404 page, from the HTML and the JSON route alike.
  const std::string notFoundPage = testing::ReadFileBytes(TESK_SOURCE_DIR "/demo/public/404.html");
  for (const char* target : {"/book/999", "/api/books/999", "/book/x", "/nowhere"}) {
    TAnswer missing = visitor.Get(target);
    EXPECT_EQ(Code(missing), 404) << target;
    EXPECT_EQ(missing.Body, notFoundPage) << target;
  }

  // Logged out, adding is refused and nothing is written.
  EXPECT_EQ(Code(visitor.Post("/api/logout", "")), 200);
  EXPECT_EQ(Code(visitor.Get("/api/me")), 403);
  EXPECT_EQ(Code(visitor.Post("/api/books", "title=Sneaky&author=X")), 403);
  EXPECT_EQ(testing::QuerySqlite(db_, "SELECT count(*) FROM books"), "5");

  tesk_.Signal(SIGTERM);
  EXPECT_EQ(tesk_.WaitExit(5s), 0);
}

}  // namespace
}  // namespace tesk
