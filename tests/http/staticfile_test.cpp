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
  for (const TExtensionCase& Case : kExtensionCases) {
    EXPECT_EQ(FileExtension(Case.FileName), Case.Extension) << "file \"" << Case.FileName << "\"";
  }
}

// Accepts the head, then fails like a client that went away.
class TBrokenBodySink : public TStringSink {
 public:
  void WriteFile(const TFile&, uint64_t) override { throw std::runtime_error("client gone"); }
};

size_t OpenDescriptorCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/tesk-static-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    FDir = Template;
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  std::string MakeFile(const std::string& Name, const std::string& Bytes) {
    std::string Path = FDir + "/" + Name;
    std::ofstream(Path, std::ios::binary) << Bytes;
    return Path;
  }

  std::string FDir;
  TStringSink FSink;
};

TEST_F(ServeFileTest, StaticFileGetsExactHeadAndBody) {
  std::string Path = MakeFile("style.css", "body{");
  THTTPResponse Response(&FSink);
  ServeFile(Path, Response, true);
  EXPECT_EQ(FSink.Text(),
            "HTTP/1.1 200 OK\r\n"
            "Status: 200 OK\r\n"
            "Cache-Control: public, max-age=31536000\r\n"
            "Content-Length: 5\r\n"
            "Content-Type: text/css\r\n"
            "\r\n"
            "body{");
  EXPECT_TRUE(Response.Sent());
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
  for (const TContentTypeCase& Case : kCases) {
    std::string Path = MakeFile(Case.FileName, "x");
    TStringSink Sink;
    THTTPResponse Response(&Sink);
    ServeFile(Path, Response, false);
    std::string Head = Sink.Text().substr(0, Sink.Text().find("\r\n\r\n") + 2);
    if (Case.ContentType) {
      EXPECT_NE(Head.find(std::string("\r\nContent-Type: ") + Case.ContentType + "\r\n"),
                std::string::npos)
          << Case.FileName << ":\n"
          << Head;
    } else {
      EXPECT_EQ(Head.find("Content-Type"), std::string::npos) << Case.FileName << ":\n" << Head;
    }
  }
}

TEST_F(ServeFileTest, EmptyFileHasZeroLengthAndNoBody) {
  std::string Path = MakeFile("empty.txt", "");
  THTTPResponse Response(&FSink);
  ServeFile(Path, Response, false);
  EXPECT_EQ(FSink.Text(),
            "HTTP/1.1 200 OK\r\n"
            "Status: 200 OK\r\n"
            "Content-Length: 0\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n");
}

TEST_F(ServeFileTest, NotFoundPageKeepsStatusWithoutCacheHeader) {
  std::string Path = MakeFile("404.html", "<p>gone</p>");
  THTTPResponse Response(&FSink);
  Response.Code = 404;
  Response.CodeText = "Not Found";
  ServeFile(Path, Response, false);
  EXPECT_EQ(FSink.Text(),
            "HTTP/1.1 404 Not Found\r\n"
            "Status: 404 Not Found\r\n"
            "Content-Length: 11\r\n"
            "Content-Type: text/html\r\n"
            "\r\n"
            "<p>gone</p>");
  EXPECT_EQ(Response.Code, 404);
  EXPECT_EQ(Response.CodeText, "Not Found");
}

// A 404 page that cannot be opened costs the client nothing but the page:
// the response stays unsent (its owner sends it bare) and the log says why.
TEST_F(ServeFileTest, UnreadableNotFoundPageLeavesTheAnswerToTheCaller) {
  std::filesystem::create_directory(FDir + "/folder.html");
  for (std::string Name : {"missing.html", "folder.html"}) {
    testing::TLogWatch Log;
    THTTPResponse Response(&FSink);
    Response.Code = 404;
    ServeNotFoundPage(FDir + "/" + Name, Response);
    EXPECT_EQ(FSink.Text(), "") << Name;
    EXPECT_FALSE(Response.Sent()) << Name;
    EXPECT_EQ(Response.Code, 404);
    const std::vector<std::string> Lines = Log.NewLines();
    ASSERT_EQ(Lines.size(), 1u) << Name;
    EXPECT_NE(Lines[0].find("\tError\tRequest\t404 page error: open " + FDir + "/" + Name),
              std::string::npos)
        << Name;
  }
  std::string Path = MakeFile("404.html", "<p>gone</p>");
  THTTPResponse Response(&FSink);
  Response.Code = 404;
  Response.CodeText = "Not Found";
  ServeNotFoundPage(Path, Response);
  EXPECT_TRUE(Response.Sent());
  EXPECT_TRUE(FSink.Text().ends_with("\r\n\r\n<p>gone</p>")) << FSink.Text();
}

TEST_F(ServeFileTest, UnopenableFileThrowsAndSendsNothing) {
  std::filesystem::create_directory(FDir + "/folder.css");
  for (std::string Name : {"missing.css", "folder.css"}) {
    THTTPResponse Response(&FSink);
    EXPECT_THROW(ServeFile(FDir + "/" + Name, Response, true), std::system_error) << Name;
    EXPECT_EQ(FSink.Text(), "") << Name;
    EXPECT_FALSE(Response.Sent()) << Name;
    EXPECT_EQ(Response.ContentType, "text/html") << Name;
    EXPECT_EQ(Response.CacheControl, "") << Name;
  }
}

TEST_F(ServeFileTest, FileIsClosedAfterSendingAndAfterAFailedSend) {
  std::string Path = MakeFile("page.html", "<html></html>");
  size_t Before = OpenDescriptorCount();
  {
    THTTPResponse Response(&FSink);
    ServeFile(Path, Response, false);
  }
  EXPECT_EQ(OpenDescriptorCount(), Before);

  TBrokenBodySink Broken;
  THTTPResponse Response(&Broken);
  EXPECT_THROW(ServeFile(Path, Response, false), std::runtime_error);
  EXPECT_EQ(OpenDescriptorCount(), Before);
}

}  // namespace
}  // namespace tesk
