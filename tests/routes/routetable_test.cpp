// Route table loading from a directory of route files. The loader logs to
// /var/log/tesk_.log: run this executable through tests/support/isolated.sh.
// The tests only read what was appended to the log during each test.
#include "routes/routetable.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/helputils.h"
#include "util/log.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

std::string LogPath() { return std::string(kLogDirectory) + kLogFileName; }

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "LogType<TAB>Section<TAB>Message" of every log record, in order: the
// version and the time stamp are left out.
std::vector<std::string> RecordsOf(const std::string& logText) {
  std::vector<std::string> records;
  std::istringstream lines(logText);
  for (std::string line; std::getline(lines, line);) {
    size_t start = line.find('\t');
    if (start != std::string::npos) start = line.find('\t', start + 1);
    records.push_back(start == std::string::npos ? line : line.substr(start + 1));
  }
  return records;
}

// The route of url as its file wrote it. REQUIRES: the table has url.
const TRouteJson& DefinitionOf(const TRouteTable& table, const std::string& url) {
  return table.Find(url)->Definition;
}

std::vector<std::string> KeysOf(const TRouteTable& table) {
  std::vector<std::string> keys;
  for (const auto& entry : table) keys.push_back(entry.first);
  return keys;
}

class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tesk-routes.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    logStart_ = ReadWhole(LogPath()).size();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Full name of name in the route directory, as the loader builds it.
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << name;
  }

  void WriteRoute(const std::string& name, const std::string& url, const std::string& sql) const {
    WriteFile(name, "{\"url\": \"" + url + "\", \"get\": {\"enabled\": true, \"sql\": \"" + sql +
                        "\"}}\n");
  }

  // The route files as the loader will see them, in listing order.
  std::vector<std::string> Listing() const {
    std::vector<std::string> files;
    GetFiles(dir_ + "/", files, "*.json");
    return files;
  }

  // Records logged since SetUp.
  std::vector<std::string> NewLogRecords() const {
    return RecordsOf(ReadWhole(LogPath()).substr(logStart_));
  }

  std::string dir_;  // without a trailing "/"
  size_t logStart_ = 0;
};

TEST_F(RouteTableTest, EmptyOrMissingDirectoryGivesEmptyTable) {
  for (const std::string& dir : {dir_, dir_ + "/", dir_ + "/missing", dir_ + "/missing/"}) {
    SCOPED_TRACE(dir);
    TRouteTablePtr table = BuildRouteTable(dir);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->Count(), 0u);
  }
  EXPECT_TRUE(NewLogRecords().empty());
}

TEST_F(RouteTableTest, LoadsEveryRouteUnderItsUrl) {
  WriteRoute("user.json", "/user/:id", "select 1");
  WriteFile("plain.json", "{url: '/about'}\n");
  WriteFile("nourl.json", "{\"get\": {\"enabled\": true}}\n");
  WriteFile("notes.txt", "{\"url\": \"/notes\"}\n");

  TRouteTablePtr table = BuildRouteTable(dir_);
  ASSERT_EQ(table->Count(), 3u);
  ASSERT_NE(table->Find("/user/:id"), nullptr);
  EXPECT_TRUE(DefinitionOf(*table, "/user/:id").get.enabled);
  EXPECT_EQ(DefinitionOf(*table, "/user/:id").get.sql, "select 1");
  ASSERT_NE(table->Find("/about"), nullptr);
  EXPECT_FALSE(DefinitionOf(*table, "/about").get.enabled);
  ASSERT_NE(table->Find(""), nullptr);  // a file without url
  EXPECT_TRUE(DefinitionOf(*table, "").get.enabled);
  EXPECT_EQ(table->Find("/notes"), nullptr);
  // Entries follow the directory listing.
  std::vector<std::string> expected;
  for (const std::string& file : Listing()) {
    if (file == PathOf("user.json")) expected.push_back("/user/:id");
    if (file == PathOf("plain.json")) expected.push_back("/about");
    if (file == PathOf("nourl.json")) expected.push_back("");
  }
  EXPECT_EQ(KeysOf(*table), expected);
  EXPECT_TRUE(NewLogRecords().empty());
}

// The first and the last listed file share a url, the middle one has its
// own: the later file's route wins and stays at the first file's position.
TEST_F(RouteTableTest, SameUrlTwiceKeepsLaterRouteAtFirstPosition) {
  for (const char* name : {"a.json", "b.json", "c.json"}) WriteFile(name, "{}\n");
  const std::vector<std::string> order = Listing();
  ASSERT_EQ(order.size(), 3u);
  const std::string first = fs::path(order[0]).filename();
  const std::string middle = fs::path(order[1]).filename();
  const std::string last = fs::path(order[2]).filename();
  WriteRoute(first, "/dup", "from first");
  WriteRoute(middle, "/other", "from middle");
  WriteRoute(last, "/dup", "from last");
  ASSERT_EQ(Listing(), order);  // rewriting files does not reorder the directory

  TRouteTablePtr table = BuildRouteTable(dir_);
  EXPECT_EQ(KeysOf(*table), (std::vector<std::string>{"/dup", "/other"}));
  EXPECT_EQ(DefinitionOf(*table, "/dup").get.sql, "from last");
  EXPECT_EQ(DefinitionOf(*table, "/other").get.sql, "from middle");
}

TEST_F(RouteTableTest, SyntaxErrorIsLoggedAndFileSkipped) {
  WriteRoute("good.json", "/good", "select 1");
  WriteFile("bad.json", "{\n  \"url\": \"/bad\",\n  // not allowed\n}\n");

  TRouteTablePtr table = BuildRouteTable(dir_);
  EXPECT_EQ(KeysOf(*table), (std::vector<std::string>{"/good"}));
  EXPECT_EQ(NewLogRecords(),
            (std::vector<std::string>{"Error\tLoad\tRouter config error in " + PathOf("bad.json") +
                                      " - Invalid character at line 3, pos 2: '/'"}));
}

TEST_F(RouteTableTest, EmptyFileIsLoggedAndSkipped) {
  WriteRoute("good.json", "/good", "select 1");
  WriteFile("empty.json", "");

  TRouteTablePtr table = BuildRouteTable(dir_);
  EXPECT_EQ(KeysOf(*table), (std::vector<std::string>{"/good"}));
  const std::vector<std::string> records = NewLogRecords();
  ASSERT_EQ(records.size(), 1u);
  const std::string prefix = "Error\tLoad\tRouter config error in " + PathOf("empty.json") + " - ";
  EXPECT_EQ(records[0].substr(0, prefix.size()), prefix);
  EXPECT_GT(records[0].size(), prefix.size());  // some message follows
}

// Root reads any file regardless of its mode, so the unreadable entry is a
// socket: listed (it is not a directory) but impossible to open.
TEST_F(RouteTableTest, UnreadableFileIsLoggedAndSkipped) {
  WriteRoute("good.json", "/good", "select 1");
  const std::string socketPath = PathOf("sock.json");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  TRouteTablePtr table = BuildRouteTable(dir_);
  EXPECT_EQ(KeysOf(*table), (std::vector<std::string>{"/good"}));
  EXPECT_EQ(NewLogRecords(),
            (std::vector<std::string>{"Error\tLoad\tRouter config error in " + socketPath +
                                      " - Unable to open file \"" + socketPath + "\""}));
}

// A dangling link used to be left out of the listing, so the route file it
// stood for vanished without a message.
TEST_F(RouteTableTest, DanglingRouteLinkIsLoggedAndSkipped) {
  WriteRoute("good.json", "/good", "select 1");
  const std::string linkPath = PathOf("dangling.json");
  fs::create_symlink(PathOf("nowhere"), linkPath);

  TRouteTablePtr table = BuildRouteTable(dir_);
  EXPECT_EQ(KeysOf(*table), (std::vector<std::string>{"/good"}));
  EXPECT_EQ(NewLogRecords(),
            (std::vector<std::string>{"Error\tLoad\tRouter config error in " + linkPath +
                                      " - Unable to open file \"" + linkPath + "\""}));
}

TEST_F(RouteTableTest, SubdirectoriesAreNotLoaded) {
  WriteRoute("top.json", "/top", "select 1");
  fs::create_directory(PathOf("x.json"));
  WriteRoute("x.json/inner.json", "/inner", "select 2");

  TRouteTablePtr table = BuildRouteTable(dir_);
  EXPECT_EQ(KeysOf(*table), (std::vector<std::string>{"/top"}));
  EXPECT_TRUE(NewLogRecords().empty());
}

TEST_F(RouteTableTest, TrailingSlashIsOptional) {
  WriteRoute("one.json", "/one", "select 1");
  WriteRoute("two.json", "/two", "select 2");
  const std::vector<std::string> without = KeysOf(*BuildRouteTable(dir_));
  EXPECT_EQ(without.size(), 2u);
  EXPECT_EQ(KeysOf(*BuildRouteTable(dir_ + "/")), without);
}

}  // namespace
}  // namespace tesk
