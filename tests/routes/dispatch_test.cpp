// DispatchRoute without a database: verb selection, the session conditions
// that guard a method, and the answer for each kind of `return`.
//
// Writes the log: run inside tests/support/isolated.sh.
#include "routes/dispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/answer.h"
#include "support/logwatch.h"
#include "support/stringsink.h"

#include "http/session.h"
#include "http/sessionfile.h"
#include "util/fileio.h"
#include "util/log.h"

namespace tesk {
namespace {

using testing::SplitAnswer;
using testing::TAnswer;
using testing::TStringSink;

// A text body and, when it is not empty, its Content-Length.
void ExpectTextBody(const TAnswer& answer, const std::string& body) {
  // The header is checked only for a non-empty body, because some answers carry no Content-Length
  // at all, as the unknown-verb test shows. A body of "1\n" must come with a length of 2.
  EXPECT_EQ(answer.Body, body);
  if (!body.empty()) {
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(body.size()));
  }
}

// The log text appended since construction.
class TLogTail {
 public:
  // Saves the log's size at construction, so NewText returns only bytes appended later. A failing
  // stat, as for a log not yet created, counts as 0.
  TLogTail() : start_(FileSize()) {}
  std::string NewText() const {
    std::ifstream in(LogPath(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // The directory constant and file name are joined with no separator added.
  static std::string LogPath() { return std::string(kLogDirectory) + kLogFileName; }
  static uint64_t FileSize() {
    struct stat st;
    return stat(LogPath().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  uint64_t start_;
};

// The message part of every log record in text.
std::vector<std::string> LoggedMessages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream lines(text);
  // Each line is cut after its last tab. A line with no tab gives npos + 1, which wraps to 0, so
  // the whole line becomes the message. Every line must also carry the version prefix and be an
  // Error from Route, so a warning fails the test.
  for (std::string line; std::getline(lines, line);) {
    messages.push_back(line.substr(line.rfind('\t') + 1));
    EXPECT_TRUE(line.starts_with("Tesk v1.0\t")) << line;
    EXPECT_NE(line.find("\tError\tRoute\t"), std::string::npos) << line;
  }
  return messages;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects only names, into a set, so the before-and-after comparison ignores order and catches
// any file added or removed beside the session file.
std::set<std::string> DirectoryEntries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

using TSessionValues = std::vector<std::pair<std::string, std::string>>;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place and creates the directory. The sessions and public paths
    // below it are only named here and are not created. PublicPath ends with a slash because file
    // names are appended to it directly.
    char pattern[] = "/tmp/tesk-dispatch.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tempDir_ = pattern;
    config_.SessionPath = tempDir_ + "/sessions";
    config_.PublicPath = tempDir_ + "/public/";
  }
  void TearDown() override { std::filesystem::remove_all(tempDir_); }

  // Dispatch opens this same path, so WriteSession and the file checks look at the session the
  // dispatched request uses.
  std::string SessionPath() const { return SessionFilePath(config_.SessionPath, kSessionId); }

  // Creates the caller's session file with time_created and values.
  void WriteSession(const TSessionValues& values) {
    TSessionFile session(SessionPath());
    // Written for every session, so even a case with no values produces a file.
    session.WriteInt64("Main", "time_created", 1700000000);
    for (const auto& [key, value] : values) session.WriteString("Main", key, value);
  }

  // Enables the method of verb (a member of TRouteJson) with no statement.
  TMethodJson& Enable(TMethodJson TRouteJson::*verb) {
    // route_.*verb picks the member through the pointer, so one helper serves every verb. The
    // returned reference lets callers add conditions or a statement to the enabled method.
    TMethodJson& method = route_.*verb;
    method.enabled = true;
    return method;
  }

  // Builds a fresh request, response, store and session on each call, so nothing carries over
  // between calls except files on disk. The route is compiled anew each time, so edits to route_
  // between calls take effect.
  TAnswer Dispatch(const std::string& verb) {
    THTTPRequest request;
    request.Method = verb;
    request.URL = "/item";
    TStringSink sink;
    THTTPResponse response(&sink);
    // Built from config_.DB on each call, so a driver set on config_ before Dispatch reaches it,
    // as the driver test needs.
    TDirectConnectionSource databases(config_.DB);
    const TDispatchContext context{config_, config_.PublicPath, databases};
    TFileSessionStore store(config_);
    TRequestSession session{
        kSessionId, TSessionFile(SessionFilePath(config_.SessionPath, kSessionId)), true, &store};
    DispatchRoute(context, request, response, session, CompileRoute(route_).Plan, nullptr);
    return SplitAnswer(sink.Text(), response.Sent());
  }

  // A fixed id, so every Dispatch reads the file WriteSession wrote.
  static constexpr const char* kSessionId = "0123456789abcdef0123456789abcdef";
  std::string tempDir_;
  TConfigJson config_;
  TRouteJson route_;
};

// ---------------------------------------------------------------------------
// Verb selection.

struct TVerb {
  const char* Text;
  TMethodJson TRouteJson::*Member;
};
// Pairs each request verb with the route member that should serve it. The member delete_ has an
// underscore because delete is a keyword.
const TVerb kVerbs[] = {
    {"GET", &TRouteJson::get},         {"POST", &TRouteJson::post}, {"HEAD", &TRouteJson::head},
    {"OPTIONS", &TRouteJson::options}, {"PUT", &TRouteJson::put},   {"PATCH", &TRouteJson::patch},
    {"DELETE", &TRouteJson::delete_},
};

// Enables one verb at a time and requests all seven, so 49 dispatches show that only the matching
// verb gets 200 and every other known verb gets 405 with an empty body.
TEST_F(DispatchTest, EachVerbRunsOnlyItsOwnMethod) {
  for (const TVerb& enabled : kVerbs) {
    // Without this reset, methods enabled in earlier rounds would stay enabled.
    route_ = TRouteJson();
    Enable(enabled.Member);
    for (const TVerb& requested : kVerbs) {
      TAnswer answer = Dispatch(requested.Text);
      SCOPED_TRACE(std::string("enabled ") + enabled.Text + ", requested " + requested.Text);
      EXPECT_TRUE(answer.Sent);
      if (requested.Member == enabled.Member) {
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.StatusHeader(), "200 OK");
      } else {
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 405 Method Not Allowed");
        EXPECT_EQ(answer.StatusHeader(), "405 Method Not Allowed");
        EXPECT_EQ(answer.Body, "");
      }
    }
  }
}

// Verb matching is case-sensitive. Lowercase or mixed-case forms of enabled verbs, and verbs
// outside the seven, all get this same answer.
TEST_F(DispatchTest, UnknownVerbAnswers405WithCodeTextOk) {
  for (TMethodJson TRouteJson::*member : {&TRouteJson::get, &TRouteJson::post}) {
    Enable(member);
  }
  for (const char* verb : {"get", "Get", "post", "TRACE", "CONNECT", ""}) {
    TAnswer answer = Dispatch(verb);
    SCOPED_TRACE(std::string("verb \"") + verb + "\"");
    EXPECT_TRUE(answer.Sent);
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 405 Method Not Allowed");
    // Here the status line says Method Not Allowed while the status header keeps the text OK,
    // unlike the 405 for a known but disabled verb.
    EXPECT_EQ(answer.StatusHeader(), "405 OK");
    EXPECT_EQ(answer.Body, "");
    EXPECT_EQ(answer.Header("Content-Length"), std::nullopt);
  }
}

// A refused verb answers before the session is looked at: its conditions are
// not checked (so a bad integer there is not logged) and nothing is written.
TEST_F(DispatchTest, RefusedVerbDoesNotCheckConditions) {
  WriteSession({{"level", "3"}});
  // "ten" is no integer. If conditions were checked, the "<" comparison would log an error, as the
  // "< ten" case below shows.
  route_.get.session_conditions = {{"level", "<", "ten"}};  // get stays disabled
  TLogTail log;
  EXPECT_EQ(Dispatch("GET").StatusHeader(), "405 Method Not Allowed");
  EXPECT_EQ(Dispatch("get").StatusHeader(), "405 OK");
  EXPECT_EQ(log.NewText(), "");
}

// ---------------------------------------------------------------------------
// Session conditions. The method's `return` is neither "json" nor "html", so
// the body shows the values of the conditions that passed.

struct TConditionCase {
  const char* Name;
  TSessionValues Session;
  std::vector<TSessionCondJson> Conditions;
  int Code;
  // The right-hand values of the conditions that passed, each followed by a newline, up to the
  // first failing one. A 403 can therefore still have a body.
  std::string Body;
  std::vector<std::string> Logged;  // messages of the log lines written
};

// The operators "=" and "!=" compare the text exactly, but key names ignore case, and an absent
// key fails both. The operators "<" and ">" compare 32-bit integers, accepting leading blanks, a
// plus sign and $, & or % prefixes: 30 > $1D is 30 > 29, and &17 > %1110 is 15 > 14. Stored text
// that is not a valid integer counts as 0. An invalid right-hand value fails and logs, unless an
// absent key or an earlier condition failed first.
const TConditionCase kConditionCases[] = {
    {"no conditions", {}, {}, 200, "", {}},
    {"= equal", {{"role", "admin"}}, {{"role", "=", "admin"}}, 200, "admin\n", {}},
    {"= differs in case", {{"role", "admin"}}, {{"role", "=", "Admin"}}, 403, "", {}},
    {"= key name in other case", {{"Role", "admin"}}, {{"ROLE", "=", "admin"}}, 200, "admin\n", {}},
    {"= absent key, empty value", {}, {{"role", "=", ""}}, 403, "", {}},
    {"= empty stored, empty value", {{"role", ""}}, {{"role", "=", ""}}, 200, "", {}},
    {"!= differs", {{"role", "admin"}}, {{"role", "!=", "guest"}}, 200, "guest\n", {}},
    {"!= equal", {{"role", "admin"}}, {{"role", "!=", "admin"}}, 403, "", {}},
    {"!= absent key", {}, {{"role", "!=", "admin"}}, 403, "", {}},
    {"> 0 on abc", {{"n", "abc"}}, {{"n", ">", "0"}}, 403, "", {}},
    {"> 0 on 5", {{"n", "5"}}, {{"n", ">", "0"}}, 200, "0\n", {}},
    {"> is numeric, not textual", {{"n", "10"}}, {{"n", ">", "9"}}, 200, "9\n", {}},
    {"> equal fails", {{"n", "7"}}, {{"n", ">", "7"}}, 403, "", {}},
    {"< 3 on 2", {{"n", "2"}}, {{"n", "<", "3"}}, 200, "3\n", {}},
    {"< negative", {{"n", "-6"}}, {{"n", "<", " -5"}}, 200, " -5\n", {}},
    {"> tab and plus sign", {{"n", "5"}}, {{"n", ">", "\t+4"}}, 200, "\t+4\n", {}},
    {"> hexadecimal value", {{"n", "30"}}, {{"n", ">", "$1D"}}, 200, "$1D\n", {}},
    {"< hexadecimal stored", {{"n", "0x1F"}}, {{"n", "<", "32"}}, 200, "32\n", {}},
    {"> octal and binary", {{"n", "&17"}}, {{"n", ">", "%1110"}}, 200, "%1110\n", {}},
    {"< stored out of range is 0", {{"n", "2147483648"}}, {{"n", "<", "1"}}, 200, "1\n", {}},
    {"> lowest 32-bit value",
     {{"n", "-2147483647"}},
     {{"n", ">", "-2147483648"}},
     200,
     "-2147483648\n",
     {}},
    {"< ten",
     {{"n", "3"}},
     {{"n", "<", "ten"}},
     403,
     "",
     {"Condition error: \"ten\" is an invalid integer"}},
    {"< ten on absent key", {}, {{"n", "<", "ten"}}, 403, "", {}},
    {"> value above 32 bits",
     {{"n", "3"}},
     {{"n", ">", "2147483648"}},
     403,
     "",
     {"Condition error: \"2147483648\" is an invalid integer"}},
    {"> trailing blank",
     {{"n", "3"}},
     {{"n", ">", "1 "}},
     403,
     "",
     {"Condition error: \"1 \" is an invalid integer"}},
    {"> empty value",
     {{"n", "3"}},
     {{"n", ">", ""}},
     403,
     "",
     {"Condition error: \"\" is an invalid integer"}},
    {">= never passes", {{"n", "5"}}, {{"n", ">=", "1"}}, 403, "", {}},
    {"empty operator never passes", {{"n", "5"}}, {{"n", "", "5"}}, 403, "", {}},
    {"first passes, second fails",
     {{"a", "1"}},
     {{"a", "=", "1"}, {"b", "=", "2"}},
     403,
     "1\n",
     {}},
    {"two pass, third fails",
     {{"x", "a"}, {"y", "b"}},
     {{"x", "=", "a"}, {"y", "=", "b"}, {"z", "=", "c"}},
     403,
     "a\nb\n",
     {}},
    {"checking stops at the first failure",
     {{"n", "3"}},
     {{"k", "=", "x"}, {"n", "<", "ten"}, {"n", "=", "3"}},
     403,
     "",
     {}},
    {"all pass", {{"x", "a"}, {"y", "b"}}, {{"x", "=", "a"}, {"y", "!=", "a"}}, 200, "a\na\n", {}},
};

// The log tail is taken just before each dispatch, so only that dispatch's lines are compared with
// the case.
TEST_F(DispatchTest, SessionConditions) {
  for (const TConditionCase& c : kConditionCases) {
    SCOPED_TRACE(c.Name);
    // WriteSession only adds keys, so the directory is removed to keep the previous case's keys
    // out of this one.
    std::filesystem::remove_all(config_.SessionPath);
    WriteSession(c.Session);
    // route_ is not reset between cases. Enable returns the same get method, and this assignment
    // replaces the previous case's conditions.
    Enable(&TRouteJson::get).session_conditions = c.Conditions;
    TLogTail log;
    TAnswer answer = Dispatch("GET");
    EXPECT_TRUE(answer.Sent);
    EXPECT_EQ(answer.StatusHeader(), c.Code == 200 ? "200 OK" : "403 Forbidden");
    ExpectTextBody(answer, c.Body);
    EXPECT_EQ(LoggedMessages(log.NewText()), c.Logged);
  }
}

// Even after a partial pass, the status line and header agree on 403, and the passed condition's
// value forms a two-byte body.
TEST_F(DispatchTest, ForbiddenAnswerOnTheWire) {
  WriteSession({{"a", "1"}});
  Enable(&TRouteJson::get).session_conditions = {{"a", "=", "1"}, {"b", "=", "2"}};
  TAnswer answer = Dispatch("GET");
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(answer.StatusHeader(), "403 Forbidden");
  EXPECT_EQ(answer.Header("Content-Length"), "2");
  EXPECT_EQ(answer.Body, "1\n");
}

// A caller without a session file has an empty session: conditions fail, and
// looking does not create the file (nor the directory).
TEST_F(DispatchTest, MissingSessionFileIsAnEmptySession) {
  // Without a file, "role" is absent, and an absent key fails even "!=". With no conditions, the
  // same caller gets 200.
  Enable(&TRouteJson::get).session_conditions = {{"role", "!=", "admin"}};
  EXPECT_EQ(Dispatch("GET").StatusHeader(), "403 Forbidden");
  route_.get.session_conditions.clear();
  EXPECT_EQ(Dispatch("GET").StatusHeader(), "200 OK");
  // Neither dispatch created the sessions directory, which SetUp only named.
  EXPECT_FALSE(std::filesystem::exists(config_.SessionPath));
}

// Runs six dispatches, one for each return kind with each condition set, then checks that the
// file's bytes, inode, modification time and directory listing are unchanged.
TEST_F(DispatchTest, SessionFileIsNotModified) {
  WriteSession({{"role", "admin"}, {"n", "5"}});
  struct stat before;
  ASSERT_EQ(stat(SessionPath().c_str(), &before), 0);
  const std::string bytes = ReadBytes(SessionPath());
  const auto entries = DirectoryEntries(config_.SessionPath);
  const std::vector<std::vector<TSessionCondJson>> conditionSets = {
      {{"role", "=", "admin"}, {"n", ">", "1"}},  // all pass
      {{"role", "=", "admin"}, {"n", "<", "1"}},  // second fails
  };
  for (const char* kind : {"json", "html", "text"}) {
    for (const auto& conditions : conditionSets) {
      TMethodJson& get = Enable(&TRouteJson::get);
      get.session_conditions = conditions;
      get.action.return_ = kind;
      Dispatch("GET");
    }
  }
  struct stat after;
  ASSERT_EQ(stat(SessionPath().c_str(), &after), 0);
  EXPECT_EQ(ReadBytes(SessionPath()), bytes);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced by a rewrite
  // Comparing the full modification time catches an in-place rewrite of identical bytes, which
  // neither the byte check nor the inode check would notice.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(DirectoryEntries(config_.SessionPath), entries);
}

// ---------------------------------------------------------------------------
// The answer of a method without a statement, all conditions passed.

struct TReturnCase {
  const char* Return;
  const char* ContentType;
  std::string Body;
};

// Only the exact words "json" and "html" change the answer. Any other word, including "JSON" and
// the empty word, gives the passed values as text/html.
const TReturnCase kReturnCases[] = {
    {"json", "application/json", "{\"Result\":[], \"Affected\": 0}\n"},
    {"html", "text/html; charset=UTF-8", ""},
    {"text", "text/html", "a\nb\n"},
    {"", "text/html", "a\nb\n"},
    {"JSON", "text/html", "a\nb\n"},  // compared exactly
};

// Both conditions pass, so the text answers list "a" and "b", and no return kind may log anything.
TEST_F(DispatchTest, AnswerByReturn) {
  WriteSession({{"x", "a"}, {"y", "b"}});
  for (const TReturnCase& c : kReturnCases) {
    SCOPED_TRACE(std::string("return \"") + c.Return + "\"");
    TMethodJson& get = Enable(&TRouteJson::get);
    get.session_conditions = {{"x", "=", "a"}, {"y", "=", "b"}};
    get.action.return_ = c.Return;
    TLogTail log;
    TAnswer answer = Dispatch("GET");
    EXPECT_TRUE(answer.Sent);
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.StatusHeader(), "200 OK");
    EXPECT_EQ(answer.Header("Content-Type"), c.ContentType);
    ExpectTextBody(answer, c.Body);
    EXPECT_EQ(log.NewText(), "");
  }
}

// Without a statement there is no result, so not_found_on_empty never applies,
// even with a 404 page configured.
TEST_F(DispatchTest, NotFoundOnEmptyNeedsARead) {
  // The 404 page exists, so a 200 shows that not_found_on_empty itself did not apply.
  config_.File404 = "404.html";
  std::filesystem::create_directories(config_.PublicPath);
  std::ofstream(config_.PublicPath + "404.html") << "missing";
  TMethodJson& get = Enable(&TRouteJson::get);
  get.action.return_ = "json";
  get.action.not_found_on_empty = true;
  TAnswer answer = Dispatch("GET");
  EXPECT_EQ(answer.StatusHeader(), "200 OK");
  EXPECT_EQ(answer.Body, "{\"Result\":[], \"Affected\": 0}\n");
}

// Without a known driver nothing can connect: the answer is 500 with the
// empty document, and only an empty driver word is warned about.
TEST_F(DispatchTest, DriverWordsThatNameNoConnector) {
  // The empty driver word adds a warning before the connection error. In both cases the field and
  // read errors follow the failed connection.
  const struct {
    const char* Driver;
    std::vector<std::string> Logged;
  } cases[] = {
      {"",
       {"Warn\tRoute\tDB driver is not specified",
        "Error\tRoute\tDB connection error: Unknown connector type: \"\"",
        "Error\tRoute\tFields error: Parameter \"id\" not found",
        "Error\tRoute\tDatabase read error: No statement is prepared: the database is not "
        "connected"}},
      {"MySQL",
       {"Error\tRoute\tDB connection error: Unknown connector type: \"\"",
        "Error\tRoute\tFields error: Parameter \"id\" not found",
        "Error\tRoute\tDatabase read error: No statement is prepared: the database is "
        "not connected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Driver);
    config_.DB.driver = c.Driver;
    TMethodJson& get = Enable(&TRouteJson::get);
    get.sql = "select id from t where id = :id";
    get.execute = "read";
    get.fields = {{"id", "integer"}};
    get.action.return_ = "json";
    // A watcher is used here because these lines include a Warn record, which LoggedMessages would
    // reject.
    testing::TLogWatch log;
    TAnswer answer = Dispatch("GET");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 500 Internal Server Error");
    // As with unknown verbs, the status header keeps OK while the status line carries the real
    // code.
    EXPECT_EQ(answer.StatusHeader(), "500 OK");
    EXPECT_EQ(answer.Body, "{\"Result\":[], \"Affected\": 0}\n");
    std::vector<std::string> logged;
    for (const std::string& line : log.NewLines())
      logged.push_back(line.substr(line.find('\t', 10) + 1));
    EXPECT_EQ(logged, c.Logged);
  }
}

}  // namespace
}  // namespace tesk
