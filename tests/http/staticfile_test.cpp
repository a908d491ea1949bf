#include "http/staticfile.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include "support/logwatch.h"
#include "support/stringsink.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tesk {
namespace {

using testing::TStringSink;

struct TExtensionCase {
  std::string_view FileName;
  std::string_view Extension;
};

constexpr TExtensionCase kExtensionCases[] = {
    {"photo.PNG", "PNG"},
    {"README", ""},
    {".profile", ""},
    {"/srv/www/.profile", ""},
    {"archive.tar.gz", "gz"},
    {"dir.d/file", ""},
    {"a\\b.txt", "txt"},
    {"dir.d\\file", ""},
    {"/srv/www/style.css", "css"},
    {"name.", ""},
    {"", ""},
};

TEST(FileExtensionTest, TakesTheLastSegmentsSuffix) {
  for (const TExtensionCase& row : kExtensionCases) {
    EXPECT_EQ(FileExtension(row.FileName), row.Extension) << "file \"" << row.FileName << "\"";
  }
}

// Accepts the head, then fails like a client that went away.
class TBrokenBodySink : public TStringSink {
 public:
  void WriteFile(const TFile&, uint64_t, uint64_t) override { throw std::runtime_error("client gone"); }
};

size_t OpenDescriptorCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tesk-static-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string MakeFile(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
  TStringSink sink_;
};

TEST_F(ServeFileTest, StaticFileGetsExactHeadAndBody) {
  std::string path = MakeFile("style.css", "body{");
  THTTPResponse response(&sink_);
  ServeFile(path, response, true);
  EXPECT_EQ(sink_.Text(),
            "HTTP/1.1 200 OK\r\n"
            "Status: 200 OK\r\n"
            "Cache-Control: public, max-age=31536000\r\n"
            "Content-Length: 5\r\n"
            "Content-Type: text/css\r\n"
            "\r\n"
            "body{");
  EXPECT_TRUE(response.Sent());
}

struct TContentTypeCase {
  const char* FileName;
  const char* ContentType;  // nullptr: no Content-Type header at all
};

TEST_F(ServeFileTest, ContentTypeFollowsTheExtension) {
  const TContentTypeCase kCases[] = {
      {"style.css", "text/css"}, {"archive.tar.gz", "application/x-compressed"},
      {"photo.PNG", nullptr},    {"README", nullptr},
      {".profile", nullptr},     {"sheet.asd", nullptr},
  };
  for (const TContentTypeCase& row : kCases) {
    std::string path = MakeFile(row.FileName, "x");
    TStringSink sink;
    THTTPResponse response(&sink);
    ServeFile(path, response, false);
    std::string head = sink.Text().substr(0, sink.Text().find("\r\n\r\n") + 2);
    if (row.ContentType) {
      EXPECT_NE(head.find(std::string("\r\nContent-Type: ") + row.ContentType + "\r\n"),
                std::string::npos)
          << row.FileName << ":\n"
          << head;
    } else {
      EXPECT_EQ(head.find("Content-Type"), std::string::npos) << row.FileName << ":\n" << head;
    }
  }
}

TEST_F(ServeFileTest, EmptyFileHasZeroLengthAndNoBody) {
  std::string path = MakeFile("empty.txt", "");
  THTTPResponse response(&sink_);
  ServeFile(path, response, false);
  EXPECT_EQ(sink_.Text(),
            "HTTP/1.1 200 OK\r\n"
            "Status: 200 OK\r\n"
            "Content-Length: 0\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n");
}

TEST_F(ServeFileTest, NotFoundPageKeepsStatusWithoutCacheHeader) {
  std::string path = MakeFile("404.html", "<p>gone</p>");
  THTTPResponse response(&sink_);
  response.Code = 404;
  response.CodeText = "Not Found";
  ServeFile(path, response, false);
  EXPECT_EQ(sink_.Text(),
            "HTTP/1.1 404 Not Found\r\n"
            "Status: 404 Not Found\r\n"
            "Content-Length: 11\r\n"
            "Content-Type: text/html\r\n"
            "\r\n"
            "<p>gone</p>");
  EXPECT_EQ(response.Code, 404);
  EXPECT_EQ(response.CodeText, "Not Found");
}

// A 404 page that cannot be opened costs the client nothing but the page:
// the response stays unsent (its owner sends it bare) and the log says why.
TEST_F(ServeFileTest, UnreadableNotFoundPageLeavesTheAnswerToTheCaller) {
  std::filesystem::create_directory(dir_ + "/folder.html");
  for (std::string name : {"missing.html", "folder.html"}) {
    testing::TLogWatch log;
    THTTPResponse response(&sink_);
    response.Code = 404;
    ServeNotFoundPage(dir_ + "/" + name, response);
    EXPECT_EQ(sink_.Text(), "") << name;
    EXPECT_FALSE(response.Sent()) << name;
    EXPECT_EQ(response.Code, 404);
    const std::vector<std::string> lines = log.NewLines();
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_NE(lines[0].find("\tError\tRequest\t404 page error: open " + dir_ + "/" + name),
              std::string::npos)
        << name;
  }
  std::string path = MakeFile("404.html", "<p>gone</p>");
  THTTPResponse response(&sink_);
  response.Code = 404;
  response.CodeText = "Not Found";
  ServeNotFoundPage(path, response);
  EXPECT_TRUE(response.Sent());
  EXPECT_TRUE(sink_.Text().ends_with("\r\n\r\n<p>gone</p>")) << sink_.Text();
}

TEST_F(ServeFileTest, UnopenableFileThrowsAndSendsNothing) {
  std::filesystem::create_directory(dir_ + "/folder.css");
  for (std::string name : {"missing.css", "folder.css"}) {
    THTTPResponse response(&sink_);
    EXPECT_THROW(ServeFile(dir_ + "/" + name, response, true), std::system_error) << name;
    EXPECT_EQ(sink_.Text(), "") << name;
    EXPECT_FALSE(response.Sent()) << name;
    EXPECT_EQ(response.ContentType, "text/html") << name;
    EXPECT_EQ(response.CacheControl, "") << name;
  }
}

TEST_F(ServeFileTest, FileIsClosedAfterSendingAndAfterAFailedSend) {
  std::string path = MakeFile("page.html", "<html></html>");
  size_t before = OpenDescriptorCount();
  {
    THTTPResponse response(&sink_);
    ServeFile(path, response, false);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);

  TBrokenBodySink broken;
  THTTPResponse response(&broken);
  EXPECT_THROW(ServeFile(path, response, false), std::runtime_error);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace tesk
