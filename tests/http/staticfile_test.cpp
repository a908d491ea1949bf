/*
 * Tests the static-file serving code (FileExtension, ChooseByteRange, ServeFile, ServeStaticFile
 * and ServeNotFoundPage) by writing answers into a TStringSink and comparing the bytes on the
 * wire. ServeFileTest makes a fresh temporary directory for each test and removes it afterwards.
 * StaticFileTest adds a ten-byte file with a set modification time and its expected ETag. Its
 * Serve helper builds a request, runs ServeStaticFile and returns the text. The cases cover
 * content types, empty, missing and directory paths, 404 pages, descriptor release, conditional
 * requests, single byte ranges, If-Range and files held in memory by TSmallFileCache.
 */
#include "http/staticfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include "http/smallfilecache.h"
#include "support/logwatch.h"
#include "support/stringsink.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace tesk {
namespace {

using testing::TStringSink;

struct TExtensionCase {
  std::string_view FileName;
  std::string_view Extension;
};

// Only the part after the last slash or backslash counts: a leading dot marks a hidden name rather
// than an extension, a trailing dot gives an empty extension, and the case is kept as written.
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
  // Fails at the body step, after the head has already gone into the string.
  void WriteFile(const TFile&, uint64_t, uint64_t) override {
    throw std::runtime_error("client gone");
  }
};

// Counts the entries of /proc/self/fd, the process's open descriptors; each call counts its own
// directory iterator alike, so two counts compare fairly.
size_t OpenDescriptorCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so pattern holds the new directory's name afterwards.
    char pattern[] = "/tmp/tesk-static-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string MakeFile(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
  TStringSink sink_;
};

// 2023-11-14 22:13:20.5 UTC.
constexpr timespec kModified{1700000000, 500000000};
// A macro rather than a constant so it joins neighbouring string literals by adjacency.
#define kModifiedText "Tue, 14 Nov 2023 22:13:20 GMT"

void SetModified(const std::string& path, timespec modified) {
  // The first time is the access time and the second the modification time; both are set alike.
  const timespec times[2] = {modified, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The tag the server gives path: inode, size, modification time in ns.
std::string ExpectedTag(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return "<no file>";
  std::ostringstream tag;
  // std::hex applies to every field. For example, a modification time of 1 s and 5 ns gives
  // 1000000005 ns, written 3b9aca05.
  tag << std::hex << '"' << info.st_ino << '-' << info.st_size << '-'
      << (static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
          static_cast<uint64_t>(info.st_mtim.tv_nsec))
      << '"';
  return tag.str();
}

// The URL is fixed; the file path is passed to the serving call separately.
THTTPRequest Request(const std::string& method,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  THTTPRequest request;
  request.Method = method;
  request.URL = "/file";
  for (const auto& [name, value] : headers) request.Headers.Add(name, value);
  return request;
}

TEST_F(ServeFileTest, StaticFileGetsExactHeadAndBody) {
  std::string path = MakeFile("style.css", "body{");
  SetModified(path, kModified);
  THTTPResponse response(&sink_);
  EXPECT_TRUE(ServeStaticFile(path, Request("GET", {}), "public, max-age=31536000", response));
  // Last-Modified carries whole seconds, dropping kModified's half second, which the ETag's
  // nanoseconds keep.
  EXPECT_EQ(sink_.Text(),
            "HTTP/1.1 200 OK\r\n"
            "Status: 200 OK\r\n"
            "Cache-Control: public, max-age=31536000\r\n"
            "Content-Length: 5\r\n"
            "Content-Type: text/css\r\n"
            "Last-Modified: " kModifiedText
            "\r\n"
            "ETag: " +
                ExpectedTag(path) +
                "\r\n"
                "\r\n"
                "body{");
  EXPECT_TRUE(response.Sent());
}

struct TContentTypeCase {
  const char* FileName;
  const char* ContentType;  // nullptr: no Content-Type header at all
};

TEST_F(ServeFileTest, ContentTypeFollowsTheExtension) {
  // photo.PNG gets no type, so the lookup does not fold case; .gz, the last suffix, decides
  // archive.tar.gz.
  const TContentTypeCase kCases[] = {
      {"style.css", "text/css"}, {"archive.tar.gz", "application/x-compressed"},
      {"photo.PNG", nullptr},    {"README", nullptr},
      {".profile", nullptr},     {"sheet.asd", nullptr},
  };
  for (const TContentTypeCase& row : kCases) {
    std::string path = MakeFile(row.FileName, "x");
    TStringSink sink;
    THTTPResponse response(&sink);
    ServeFile(path, response);
    // Cuts after the last header's CRLF so each header can be searched with CRLF on both sides.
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
  // Unlike ServeStaticFile, ServeFile writes no Cache-Control, Last-Modified or ETag in the
  // answers these tests expect.
  ServeFile(path, response);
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
  // The code and text set before the call appear in the status line and remain afterwards.
  response.Code = 404;
  response.CodeText = "Not Found";
  ServeFile(path, response);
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
  // A directory with a page's name, so its open fails for a reason other than absence.
  std::filesystem::create_directory(dir_ + "/folder.html");
  for (std::string name : {"missing.html", "folder.html"}) {
    // Collects the lines logged after it is made; NewLines returns them.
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
  // A readable page is then sent with its head and body.
  std::string path = MakeFile("404.html", "<p>gone</p>");
  THTTPResponse response(&sink_);
  response.Code = 404;
  response.CodeText = "Not Found";
  ServeNotFoundPage(path, response);
  EXPECT_TRUE(response.Sent());
  EXPECT_TRUE(sink_.Text().ends_with("\r\n\r\n<p>gone</p>")) << sink_.Text();
}

TEST_F(ServeFileTest, NoRegularFileIsNotServedAndSendsNothing) {
  std::filesystem::create_directory(dir_ + "/folder.css");
  for (std::string name : {"missing.css", "folder.css"}) {
    THTTPResponse response(&sink_);
    EXPECT_FALSE(ServeStaticFile(dir_ + "/" + name, Request("GET", {}), "no-cache", response))
        << name;
    EXPECT_EQ(sink_.Text(), "") << name;
    EXPECT_FALSE(response.Sent()) << name;
    // The response keeps its defaults, so the caller's own answer carries none of the file's
    // values.
    EXPECT_EQ(response.ContentType, "text/html") << name;
    EXPECT_EQ(response.CacheControl, "") << name;
  }
}

// A file too large to be read into memory goes out as a stream from the
// open file.
TEST_F(ServeFileTest, FileIsClosedAfterSendingAndAfterAFailedSend) {
  // One byte over kMaxFileBytes, so the file is not read into memory.
  std::string path = MakeFile("page.html", std::string(TSmallFileCache::kMaxFileBytes + 1, 'x'));
  size_t before = OpenDescriptorCount();
  {
    THTTPResponse response(&sink_);
    ServeFile(path, response);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);

  TBrokenBodySink broken;
  THTTPResponse response(&broken);
  // The sink's exception passes out of ServeFile, and the file must still be closed.
  EXPECT_THROW(ServeFile(path, response), std::runtime_error);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

struct TRangeCase {
  const char* Header;
  uint64_t Size;
  TRangeChoice::TKind Kind;
  uint64_t First;
  uint64_t Length;
};

TEST(ChooseByteRangeTest, ReadsOneRangeAndFallsBackToTheWholeFile) {
  using enum TRangeChoice::TKind;
  // "bytes=-3" of 10 starts at 10-3=7; "bytes=5-99" is cut to length 10-5=5.
  const TRangeCase kCases[] = {
      {"bytes=0-3", 10, Part, 0, 4},
      {"bytes=2-2", 10, Part, 2, 1},
      {"bytes=4-", 10, Part, 4, 6},
      {"bytes=-3", 10, Part, 7, 3},
      {"bytes=-30", 10, Part, 0, 10},   // a suffix longer than the file: all of it
      {"bytes=5-99", 10, Part, 5, 5},   // the end is cut to the file's
      {"Bytes= 1-2 ", 10, Part, 1, 2},  // unit without case, blanks around
      {"bytes=10-", 10, Unsatisfiable, 0, 0},
      {"bytes=10-20", 10, Unsatisfiable, 0, 0},
      {"bytes=-0", 10, Unsatisfiable, 0, 0},
      {"bytes=0-0", 0, Unsatisfiable, 0, 0},  // an empty file has no byte to send
      {"bytes=0-1,4-5", 10, Whole, 0, 0},     // several ranges: the whole file
      {"bytes=5-2", 10, Whole, 0, 0},         // reversed: not understood
      {"bytes=a-2", 10, Whole, 0, 0},
      {"bytes=1-b", 10, Whole, 0, 0},
      {"bytes=-", 10, Whole, 0, 0},
      {"bytes=3", 10, Whole, 0, 0},
      {"items=0-3", 10, Whole, 0, 0},
      {"", 10, Whole, 0, 0},
  };
  for (const TRangeCase& row : kCases) {
    const TRangeChoice choice = ChooseByteRange(row.Header, row.Size);
    EXPECT_EQ(choice.Kind, row.Kind) << row.Header << " of " << row.Size;
    // First and Length are checked only for Part.
    if (row.Kind != Part) continue;
    EXPECT_EQ(choice.First, row.First) << row.Header;
    EXPECT_EQ(choice.Length, row.Length) << row.Header;
  }
}

// A file of ten known bytes with a fixed modification time.
class StaticFileTest : public ServeFileTest {
 protected:
  void SetUp() override {
    ServeFileTest::SetUp();
    path_ = MakeFile("data.txt", "0123456789");
    SetModified(path_, kModified);
    tag_ = ExpectedTag(path_);
  }

  // The wire answer to method with headers.
  std::string Serve(const std::string& method,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    TConnectionUse use = TConnectionUse::Single) {
    TStringSink sink;
    // HEAD answers are built with the second constructor argument set.
    THTTPResponse response(&sink, method == "HEAD");
    response.SetConnectionUse(use);
    // Every call passes "no-cache", which appears as the Cache-Control value.
    EXPECT_TRUE(ServeStaticFile(path_, Request(method, headers), "no-cache", response));
    return sink.Text();
  }

  std::string path_;
  std::string tag_;
};

std::string StatusLineOf(const std::string& wire) { return wire.substr(0, wire.find("\r\n")); }
// The body is everything after the blank line; it is empty when nothing follows the head.
std::string BodyOf(const std::string& wire) { return wire.substr(wire.find("\r\n\r\n") + 4); }

struct TConditionalCase {
  const char* Name;
  const char* Method;
  std::vector<std::pair<std::string, std::string>> Headers;  // "<tag>" stands for the file's
  int Code;
};

TEST_F(StaticFileTest, ValidatorsAnswerNotModifiedIfNoneMatchFirst) {
  // A POST with the matching tag gets 200, so only GET and HEAD can get 304. The file's own date
  // gives 304 although its half second is ignored, while one second earlier gives 200.
  const TConditionalCase kCases[] = {
      {"same tag", "GET", {{"If-None-Match", "<tag>"}}, 304},
      {"weak form of the tag", "GET", {{"If-None-Match", "W/<tag>"}}, 304},
      {"tag in a list", "GET", {{"If-None-Match", "\"x\", <tag>"}}, 304},
      {"any tag", "GET", {{"If-None-Match", "*"}}, 304},
      {"other tag", "GET", {{"If-None-Match", "\"x\""}}, 200},
      {"HEAD with the tag", "HEAD", {{"If-None-Match", "<tag>"}}, 304},
      {"POST with the tag", "POST", {{"If-None-Match", "<tag>"}}, 200},
      {"date of the file", "GET", {{"If-Modified-Since", kModifiedText}}, 304},
      {"later date", "GET", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {"earlier date", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {"no date", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"other tag beats a later date",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}},
       200},
      {"same tag beats an earlier date",
       "GET",
       {{"If-None-Match", "<tag>"}, {"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       304},
  };
  for (const TConditionalCase& row : kCases) {
    std::vector<std::pair<std::string, std::string>> headers = row.Headers;
    for (auto& header : headers) {
      const size_t at = header.second.find("<tag>");
      // 5 is the length of "<tag>".
      if (at != std::string::npos) header.second.replace(at, 5, tag_);
    }
    const std::string wire = Serve(row.Method, headers);
    EXPECT_EQ(StatusLineOf(wire), row.Code == 304 ? "HTTP/1.1 304 Not Modified" : "HTTP/1.1 200 OK")
        << row.Name;
  }
}

TEST_F(StaticFileTest, NotModifiedHasValidatorsButNoBodyNorLength) {
  // Both connection uses must give identical bytes, with no Content-Length even when the
  // connection stays open.
  for (TConnectionUse use : {TConnectionUse::Single, TConnectionUse::KeepOpen}) {
    const std::string wire = Serve("GET", {{"If-None-Match", tag_}}, use);
    EXPECT_EQ(wire,
              "HTTP/1.1 304 Not Modified\r\n"
              "Status: 304 Not Modified\r\n"
              "Cache-Control: no-cache\r\n"
              "Last-Modified: " kModifiedText
              "\r\n"
              "ETag: " +
                  tag_ + "\r\n\r\n");
  }
}

TEST_F(StaticFileTest, OneRangeAnswersPartialContent) {
  // On "0123456789", bytes 2 to 5 are the four bytes "2345".
  const std::string wire = Serve("GET", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(StatusLineOf(wire), "HTTP/1.1 206 Partial Content");
  EXPECT_NE(wire.find("\r\nContent-Length: 4\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nContent-Range: bytes 2-5/10\r\n"), std::string::npos) << wire;
  EXPECT_EQ(BodyOf(wire), "2345");

  const std::string suffix = Serve("GET", {{"Range", "bytes=-3"}});
  EXPECT_NE(suffix.find("\r\nContent-Range: bytes 7-9/10\r\n"), std::string::npos) << suffix;
  EXPECT_EQ(BodyOf(suffix), "789");
}

TEST_F(StaticFileTest, RangeBeyondTheFileAnswers416) {
  // Byte 10 lies past the last index 9, so nothing can be sent; Content-Range then gives only the
  // size.
  const std::string wire = Serve("GET", {{"Range", "bytes=10-"}});
  EXPECT_EQ(StatusLineOf(wire), "HTTP/1.1 416 Requested Range Not Satisfiable");
  EXPECT_NE(wire.find("\r\nContent-Range: bytes */10\r\n"), std::string::npos) << wire;
  EXPECT_EQ(BodyOf(wire), "");
}

TEST_F(StaticFileTest, WholeFileWhenTheRangeDoesNotApply) {
  const struct {
    const char* Name;
    const char* Method;
    std::vector<std::pair<std::string, std::string>> Headers;
  } kCases[] = {
      {"several ranges", "GET", {{"Range", "bytes=0-1,4-5"}}},
      {"If-Range names another version", "GET", {{"Range", "bytes=2-5"}, {"If-Range", "\"x\""}}},
      {"If-Range with another date",
       "GET",
       {{"Range", "bytes=2-5"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}}},
      {"not a GET", "POST", {{"Range", "bytes=2-5"}}},
  };
  for (const auto& row : kCases) {
    const std::string wire = Serve(row.Method, row.Headers);
    EXPECT_EQ(StatusLineOf(wire), "HTTP/1.1 200 OK") << row.Name;
    EXPECT_EQ(BodyOf(wire), "0123456789") << row.Name;
  }
  // If-Range holding the current tag or the exact Last-Modified text keeps the range.
  for (const std::string& current : {tag_, std::string(kModifiedText)}) {
    const std::string wire = Serve("GET", {{"Range", "bytes=2-5"}, {"If-Range", current}});
    EXPECT_EQ(BodyOf(wire), "2345") << "If-Range " << current;
  }
}

// A client that resumes with the tag of the version it began with must get
// the whole new file, never a part of it stitched to the old one's start.
TEST_F(StaticFileTest, ChangedFileIsSentWholeUnderANewTag) {
  const std::string oldTag = tag_;
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << "abcdefghij";
  // Same size and one nanosecond later: Last-Modified, in whole seconds, stays the same, so only
  // the tag tells the versions apart.
  SetModified(path_, {kModified.tv_sec, kModified.tv_nsec + 1});
  tag_ = ExpectedTag(path_);
  ASSERT_NE(tag_, oldTag);

  const std::string revalidated = Serve("GET", {{"If-None-Match", oldTag}});
  EXPECT_EQ(StatusLineOf(revalidated), "HTTP/1.1 200 OK");
  EXPECT_NE(revalidated.find("\r\nETag: " + tag_ + "\r\n"), std::string::npos) << revalidated;
  EXPECT_EQ(BodyOf(revalidated), "abcdefghij");

  const std::string resumed = Serve("GET", {{"Range", "bytes=5-"}, {"If-Range", oldTag}});
  EXPECT_EQ(StatusLineOf(resumed), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(resumed), "abcdefghij");
}

// A small file that stayed unchanged long enough is kept in memory; a write
// in place that keeps its size and modification time must still be served.
TEST_F(StaticFileTest, KeptFileRewrittenInPlaceIsServedAnew) {
  // Waits until the change time lies far enough back for the file to be held in memory.
  std::this_thread::sleep_for(std::chrono::seconds(TSmallFileCache::kSettledSeconds) +
                              std::chrono::milliseconds(200));
  EXPECT_EQ(BodyOf(Serve("GET", {})), "0123456789");
  // From memory now, a range too.
  EXPECT_EQ(BodyOf(Serve("GET", {})), "0123456789");
  const std::string part = Serve("GET", {{"Range", "bytes=8-"}});
  EXPECT_EQ(StatusLineOf(part), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(BodyOf(part), "89");
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << "abcdefghij";
  // Restoring the modification time keeps size and tag alike; only the change time moved, and the
  // cache compares that too.
  SetModified(path_, kModified);
  ASSERT_EQ(ExpectedTag(path_), tag_);
  EXPECT_EQ(BodyOf(Serve("GET", {})), "abcdefghij");
}

}  // namespace
}  // namespace tesk
