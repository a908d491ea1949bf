// The request fields and the exact wire form of answers.
#include "http/httpmessage.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include "support/stringsink.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tesk {
namespace {

using testing::TStringSink;

// A temporary file with the given bytes, removed at the end of the test.
class TTempFile {
 public:
  // mkstemp replaces the Xs with a unique suffix and opens the file, so name then holds the real
  // path.
  explicit TTempFile(const std::string& bytes) {
    char name[] = "/tmp/tesk-httpmessage-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    // write returns ssize_t, so the size is cast for a signed comparison; a short write fails the
    // test.
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    path_ = name;
  }
  // Unlinks the file when the object leaves scope, even if the test failed.
  ~TTempFile() { ::unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Send writes to the sink given to the response's constructor, so the caller must pass that same
// sink here to read the result.
std::string Sent(THTTPResponse& response, TStringSink& sink) {
  response.Send();
  return sink.Text();
}

// --- wire form -------------------------------------------------------------

TEST(HttpResponseWire, NotFoundWithNothingElseSetHasNoLengthAndNoBody) {
  // With only a code set, the head has the status line, a Status line and the default text/html
  // type. Without content there is neither a Content-Length nor a body.
  TStringSink sink;
  THTTPResponse response(&sink);
  response.Code = 404;
  response.CodeText = "Not Found";
  EXPECT_EQ(Sent(response, sink),
            "HTTP/1.1 404 Not Found\r\n"
            "Status: 404 Not Found\r\n"
            "Content-Type: text/html\r\n"
            "\r\n");
}

// On a kept connection every answer has a length; the last one says that
// the connection ends instead of announcing that it stays.
TEST(HttpResponseWire, ConnectionUseShapesTheHead) {
  // Single sends the head as set with no length. KeepOpen adds Content-Length: 0. LastOnOpen adds
  // the length, turns Connection into close and drops the Keep-Alive header, while X-A stays.
  const struct {
    TConnectionUse Use;
    const char* Head;
  } cases[] = {
      {TConnectionUse::Single,
       "HTTP/1.1 404 Not Found\r\nStatus: 404 Not Found\r\nConnection: Keep-Alive\r\n"
       "Content-Type: text/html\r\nKeep-Alive: timeout=5, max=100\r\nX-A: 1\r\n\r\n"},
      {TConnectionUse::KeepOpen,
       "HTTP/1.1 404 Not Found\r\nStatus: 404 Not Found\r\nConnection: Keep-Alive\r\n"
       "Content-Length: 0\r\nContent-Type: text/html\r\nKeep-Alive: timeout=5, max=100\r\n"
       "X-A: 1\r\n\r\n"},
      {TConnectionUse::LastOnOpen,
       "HTTP/1.1 404 Not Found\r\nStatus: 404 Not Found\r\nConnection: close\r\n"
       "Content-Length: 0\r\nContent-Type: text/html\r\nX-A: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    TStringSink sink;
    THTTPResponse response(&sink);
    response.SetConnectionUse(c.Use);
    response.Code = 404;
    response.CodeText = "Not Found";
    response.Connection = "Keep-Alive";
    response.SetCustomHeader("Keep-Alive", "timeout=5, max=100");
    response.SetCustomHeader("X-A", "1");
    EXPECT_EQ(Sent(response, sink), c.Head);
  }
}

// The status line takes the standard phrase for 500, while the Status line uses CodeText, which is
// "OK" when left unset.
TEST(HttpResponseWire, StatusLineUsesStandardPhraseStatusLineUsesCodeText) {
  TStringSink sink;
  THTTPResponse response(&sink);
  response.Code = 500;
  EXPECT_EQ(Sent(response, sink),
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Status: 500 OK\r\n"
            "Content-Type: text/html\r\n"
            "\r\n");
}

// SetContent ends text with a line feed, and the length counts it: "Reloaded." is 9 bytes but 10
// on the wire.
TEST(HttpResponseWire, TextBodyEndsWithLineFeedAndCountsIt) {
  TStringSink sink;
  THTTPResponse response(&sink);
  response.SetContent("Reloaded.");
  EXPECT_EQ(Sent(response, sink),
            "HTTP/1.1 200 OK\r\n"
            "Status: 200 OK\r\n"
            "Content-Length: 10\r\n"
            "Content-Type: text/html\r\n"
            "\r\n"
            "Reloaded.\n");
}

// Standard headers go out in one fixed order, here alphabetical, whatever order they were set in.
// Custom headers follow in the order they were first set, and names compare without case. So
// "keep-alive" replaces the value in place, keeping the first spelling, and an empty custom value
// is not sent.
TEST(HttpResponseWire, StandardHeadersInFixedOrderThenCustomInFirstSetOrder) {
  TStringSink sink;
  THTTPResponse response(&sink);
  // Set in an order different from the wire order on purpose.
  response.Server = "Tesk";
  response.SetCustomHeader("Keep-Alive", "timeout=5, max=100");
  response.ContentType = "application/json";
  response.SetCustomHeader("Accept-Ranges", "bytes");
  response.Connection = "Keep-Alive";
  response.SetCustomHeader("X-Empty", "");
  response.CacheControl = "public, max-age=31536000";
  response.SetCustomHeader("Set-Cookie", "sid=1");
  response.SetCustomHeader("keep-alive", "timeout=1");  // replaced in place
  response.SetContent("{}");
  EXPECT_EQ(Sent(response, sink),
            "HTTP/1.1 200 OK\r\n"
            "Status: 200 OK\r\n"
            "Cache-Control: public, max-age=31536000\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Length: 3\r\n"
            "Content-Type: application/json\r\n"
            "Server: Tesk\r\n"
            "Keep-Alive: timeout=1\r\n"
            "Accept-Ranges: bytes\r\n"
            "Set-Cookie: sid=1\r\n"
            "\r\n"
            "{}\n");
  // CustomHeader looks names up without case as well.
  EXPECT_EQ(response.CustomHeader("KEEP-ALIVE"), "timeout=1");
}

// Empty content gets no added line feed, so its length is 0.
TEST(HttpResponseWire, EmptyContentTypeIsLeftOutAndEmptyContentHasLengthZero) {
  TStringSink sink;
  THTTPResponse response(&sink);
  response.ContentType = "";
  response.SetContent("");
  EXPECT_EQ(Sent(response, sink),
            "HTTP/1.1 200 OK\r\n"
            "Status: 200 OK\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

// CR and LF in a value are each replaced by a space, so a value cannot start a new header line.
TEST(HttpResponseWire, HeaderValueCannotBreakTheHead) {
  TStringSink sink;
  THTTPResponse response(&sink);
  response.SetCustomHeader("X-Note", "a\r\nInjected: yes");
  EXPECT_EQ(Sent(response, sink),
            "HTTP/1.1 200 OK\r\n"
            "Status: 200 OK\r\n"
            "Content-Type: text/html\r\n"
            "X-Note: a  Injected: yes\r\n"
            "\r\n");
}

// CodeText "x" never reaches the status line; the code's standard phrase is used there.
TEST(HttpResponseWire, ReasonPhrases) {
  const struct {
    int Code;
    const char* Phrase;
  } cases[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {413, "Request Entity Too Large"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
  };
  for (const auto& c : cases) {
    TStringSink sink;
    THTTPResponse response(&sink);
    response.Code = c.Code;
    response.CodeText = "x";
    const std::string statusLine = "HTTP/1.1 " + std::to_string(c.Code) + " " + c.Phrase + "\r\n";
    EXPECT_EQ(Sent(response, sink).substr(0, statusLine.size()), statusLine) << c.Code;
  }
}

// CR, LF and a CRLF pair each end one line, and every line end goes out as LF. A final line
// lacking one gets one, so "a\r\rb\r" has three line ends and keeps its empty line. Content()
// returns the converted text, whose size is the Content-Length.
TEST(HttpResponseWire, TextIsSentAsLinesEachEndingInLineFeed) {
  const struct {
    const char* Text;
    const char* Body;
  } cases[] = {
      {"a\r\nb", "a\nb\n"}, {"a\rb\n", "a\nb\n"},   {"a\n\nb", "a\n\nb\n"},   {"one\n", "one\n"},
      {"\n", "\n"},         {"x\r\n\r\n", "x\n\n"}, {"a\r\rb\r", "a\n\nb\n"},
  };
  for (const auto& c : cases) {
    TStringSink sink;
    THTTPResponse response(&sink);
    response.ContentType = "";
    response.SetContent(c.Text);
    const std::string body = c.Body;
    EXPECT_EQ(response.Content(), body) << c.Text;
    EXPECT_EQ(Sent(response, sink), "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body)
        << c.Text;
  }
}

// From a file or from bytes in memory, a body goes out byte for byte: no
// line break is added or changed.
TEST(HttpResponseWire, BinaryBodyIsSentUnchangedWithItsSize) {
  // NUL, CR and LF are bytes that a text body would change or that a C string would cut off.
  const std::string bytes("ab\0\r\ncd", 7);
  TTempFile file(bytes);
  // The stream is opened once and only the first pass reads it.
  TFile stream = TFile::OpenForReading(file.Path());
  for (const bool fromFile : {true, false}) {
    SCOPED_TRACE(fromFile ? "stream" : "bytes");
    TStringSink sink;
    THTTPResponse response(&sink);
    response.ContentType = "application/octet-stream";
    if (fromFile) {
      // The given size becomes the Content-Length.
      response.SetContentStream(&stream, stream.Size());
    } else {
      response.SetContentBytes(bytes);
    }
    EXPECT_EQ(Sent(response, sink),
              "HTTP/1.1 200 OK\r\n"
              "Status: 200 OK\r\n"
              "Content-Length: 7\r\n"
              "Content-Type: application/octet-stream\r\n"
              "\r\n" +
                  bytes);
  }
}

// For a HEAD answer the Content-Length counts the line feed added to text, so 9 characters give
// 10, but no body follows the head.
TEST(HttpResponseWire, HeadOnlyKeepsContentLengthButSendsNoBody) {
  TTempFile file("0123456789");
  TFile stream = TFile::OpenForReading(file.Path());
  const std::string head =
      "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: 10\r\nContent-Type: text/html\r\n\r\n";

  TStringSink textSink;
  THTTPResponse text(&textSink, /*HeadOnly=*/true);
  text.SetContent("123456789");
  EXPECT_EQ(Sent(text, textSink), head);

  TStringSink streamSink;
  THTTPResponse streamed(&streamSink, /*HeadOnly=*/true);
  streamed.SetContentStream(&stream, 10);
  EXPECT_EQ(Sent(streamed, streamSink), head);
}

// The second Send throws logic_error before writing anything, so the sink keeps only the first
// answer.
TEST(HttpResponseWire, SecondSendThrowsAndWritesNothing) {
  TStringSink sink;
  THTTPResponse response(&sink);
  response.SetContent("once");
  response.Send();
  const std::string first = sink.Text();
  EXPECT_TRUE(response.Sent());
  EXPECT_THROW(response.Send(), std::logic_error);
  EXPECT_EQ(sink.Text(), first);
}

// --- bodies that go out while they grow ---------------------------------------

// The body of a chunked answer with its framing taken off; fails the test
// on a malformed frame or a missing last chunk.
std::string Unchunked(std::string_view framed) {
  // Each chunk is a hex size line, then that many bytes, then CRLF. A zero size is the last chunk,
  // after which only one CRLF may remain.
  std::string body;
  for (;;) {
    const size_t lineEnd = framed.find("\r\n");
    if (lineEnd == std::string_view::npos) {
      ADD_FAILURE() << "chunk size line without its end";
      return body;
    }
    // The size is hex, so "1a" means 26 bytes; a line with no hex digits makes stoul throw.
    const size_t size = std::stoul(std::string(framed.substr(0, lineEnd)), nullptr, 16);
    framed.remove_prefix(lineEnd + 2);
    if (size == 0) {
      EXPECT_EQ(framed, "\r\n") << "bytes after the last chunk";
      return body;
    }
    // On a short frame the failure is recorded, and the clamped removal below keeps the loop from
    // running past the end.
    EXPECT_GE(framed.size(), size + 2);
    EXPECT_EQ(framed.substr(size, 2), "\r\n");
    body.append(framed.substr(0, size));
    framed.remove_prefix(std::min(framed.size(), size + 2));
  }
}

// The expected wire comes from the whole text's Content(), so a CRLF split across two appends must
// still give one line end.
TEST(HttpResponseGrowingBody, PiecesGiveTheBodyOfTheWholeText) {
  // Every split of each text into two pieces, line breaks cut apart included.
  const char* texts[] = {"a\r\nb", "a\rb\n", "x\r\n\r\n", "a\r\rb\r", "plain", "", "\r"};
  // Each text is copied into a std::string so that substr yields strings.
  for (const std::string text : texts) {
    // whole has no sink; it only supplies the converted content to expect.
    THTTPResponse whole;
    whole.SetContent(text);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      TStringSink sink;
      THTTPResponse pieces(&sink);
      pieces.AppendContent(text.substr(0, cut));
      pieces.AppendContent(text.substr(cut));
      pieces.Send();
      EXPECT_EQ(sink.Text(), "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: " +
                                 std::to_string(whole.Content().size()) +
                                 "\r\nContent-Type: text/html\r\n\r\n" + whole.Content())
          << text << " cut at " << cut;
    }
  }
}

// A body well past what is held, made of lines, added in uneven pieces.
std::string AddLargeBody(THTTPResponse& response) {
  // Every seventh row ends in CRLF, which the response turns into LF, so body records LF there.
  // Rows are added until body passes three times kHeldBodyBytes.
  std::string body;
  for (int i = 0; body.size() < 3 * THTTPResponse::kHeldBodyBytes; ++i) {
    const std::string piece = "row " + std::to_string(i) + (i % 7 == 0 ? "\r\n" : ",");
    response.AppendContent(piece);
    body += i % 7 == 0 ? "row " + std::to_string(i) + "\n" : piece;
  }
  return body + "\n";
}

// Past kHeldBodyBytes the head goes out before the length is known, so there is no Content-Length.
// A kept connection whose client reads chunks gets chunked framing; otherwise the body ends with
// the connection. So KeepOpen without chunk reading falls back to LastOnOpen and sends Connection:
// close, while a head-only answer still announces chunks but sends no body.
TEST(HttpResponseGrowingBody, LargeBodyGoesOutWithoutLengthFramedByConnectionUse) {
  const struct {
    TConnectionUse Use;
    bool HeadOnly;
    bool ClientReadsChunks;
    const char* Framing;  // the header in place of Content-Length, or ""
    bool Chunked;
    TConnectionUse Ends;  // the use the answer ends with
  } cases[] = {
      {TConnectionUse::Single, false, true, "", false, TConnectionUse::Single},
      {TConnectionUse::KeepOpen, false, true, "Transfer-Encoding: chunked\r\n", true,
       TConnectionUse::KeepOpen},
      {TConnectionUse::LastOnOpen, false, true, "", false, TConnectionUse::LastOnOpen},
      {TConnectionUse::KeepOpen, true, true, "Transfer-Encoding: chunked\r\n", false,
       TConnectionUse::KeepOpen},
      // HTTP/1.0 knows no chunks: the body ends with the connection.
      {TConnectionUse::KeepOpen, false, false, "", false, TConnectionUse::LastOnOpen},
      {TConnectionUse::Single, false, false, "", false, TConnectionUse::Single},
  };
  for (const auto& c : cases) {
    TStringSink sink;
    THTTPResponse response(&sink, c.HeadOnly);
    // The second argument says whether the client can read chunked framing.
    response.SetConnectionUse(c.Use, c.ClientReadsChunks);
    response.ContentType = "application/json";
    const std::string body = AddLargeBody(response);
    // The head is already out after the appends, but Complete stays false until Send ends the
    // body.
    EXPECT_TRUE(response.Sent());
    EXPECT_FALSE(response.Complete());
    // Only a bounded piece is held while the body grows.
    if (!c.HeadOnly) {
      // At most kHeldBodyBytes of the body may be held unsent.
      EXPECT_GE(response.BodyBytesSent() + THTTPResponse::kHeldBodyBytes, body.size());
    }
    response.Send();
    EXPECT_TRUE(response.Complete());
    // The use the answer ends with tells the caller whether the connection may stay open.
    EXPECT_EQ(response.ConnectionUse(), c.Ends);
    const std::string& wire = sink.Text();
    const size_t headEnd = wire.find("\r\n\r\n") + 4;
    const std::string head = wire.substr(0, headEnd);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    // Checks the head's order: Status, then Connection: close only when the answer ends the
    // connection, then the framing header, then Content-Type.
    EXPECT_NE(head.find(std::string("Status: 200 OK\r\n") +
                        (c.Ends == TConnectionUse::LastOnOpen ? "Connection: close\r\n" : "") +
                        c.Framing + "Content-Type: application/json\r\n"),
              std::string::npos)
        << head;
    const std::string rest = wire.substr(headEnd);
    // BodyBytesSent counts body bytes without chunk framing, and stays zero for a head-only
    // answer.
    if (c.HeadOnly) {
      EXPECT_EQ(rest, "");
      EXPECT_EQ(response.BodyBytesSent(), 0u);
    } else {
      EXPECT_EQ(c.Chunked ? Unchunked(rest) : rest, body);
      EXPECT_EQ(response.BodyBytesSent(), body.size());
    }
  }
}

// A sink whose every write fails, as when the client went away.
class TBrokenSink : public TStringSink {
 public:
  // Every write throws with the message a write on a closed connection would give.
  void Write(std::string_view) override { throw std::runtime_error("write: Broken pipe"); }
};

// The second append pushes the held bytes past kHeldBodyBytes and forces a write. That write's
// failure comes back as TResponseWriteError carrying the sink's message.
TEST(HttpResponseGrowingBody, FailedWriteIsAResponseWriteError) {
  TBrokenSink sink;
  THTTPResponse response(&sink);
  response.AppendContent("small");  // held: nothing is written yet
  try {
    response.AppendContent(std::string(THTTPResponse::kHeldBodyBytes, 'x'));
    ADD_FAILURE() << "no error";
  } catch (const TResponseWriteError& error) {
    EXPECT_STREQ(error.what(), "write: Broken pipe");
  }
}

// --- request fields --------------------------------------------------------

TEST(HttpRequestFields, PercentDecode) {
  // '+' decodes to a space, and %XX with hex digits of either case decodes to its byte. A '%'
  // without two hex digits after it is kept as it is, while %2B yields a literal '+'.
  const struct {
    const char* Text;
    const char* Decoded;
  } cases[] = {
      {"J%C3%B6rg+B", "J\xC3\xB6rg B"},
      {"%41%4a%4A", "AJJ"},
      {"a+b+", "a b "},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"%2B", "+"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.Text), c.Decoded) << c.Text;
  // Built with an explicit length so that the decoded NUL is compared rather than ending the
  // string.
  EXPECT_EQ(PercentDecode("%00x"), std::string("\0x", 2));
}

// Pairs split on '&' and then at their first '=' only, so "k=v=w" gives "v=w". A name without '='
// gets an empty value, and the empty pair in "&&" is skipped. Both a and A are stored, making six
// fields, but lookup ignores case and returns the first.
TEST(HttpRequestFields, QueryStringLookupIsCaseInsensitiveFirstWins) {
  THTTPRequest request;
  request.Method = "GET";
  request.URL = "/p?a=1&A=2&name=J%C3%B6rg+B&flag&k=v=w&&empty=";
  request.ParseFields();
  EXPECT_EQ(request.QueryField("A"), "1");
  EXPECT_EQ(request.QueryField("a"), "1");
  EXPECT_EQ(request.QueryField("NAME"), "J\xC3\xB6rg B");
  EXPECT_TRUE(request.QueryFields.Has("flag"));
  EXPECT_EQ(request.QueryField("flag"), "");
  EXPECT_EQ(request.QueryField("k"), "v=w");
  EXPECT_TRUE(request.QueryFields.Has("empty"));
  EXPECT_EQ(request.QueryField("missing"), "");
  EXPECT_FALSE(request.QueryFields.Has("missing"));
  EXPECT_EQ(request.QueryFields.Count(), 6u);
  EXPECT_EQ(request.ContentFields.Count(), 0u);
}

// Without a '?', the '=' belongs to the path and gives no field.
TEST(HttpRequestFields, UrlWithoutQueryHasNoQueryFields) {
  THTTPRequest request;
  request.Method = "GET";
  request.URL = "/a=b";
  request.ParseFields();
  EXPECT_EQ(request.QueryFields.Count(), 0u);
}

// Only a urlencoded Content-Type, matched without case and ignoring parameters, gives body fields.
// POST and PUT, in any case, read the body with or without a Content-Length; other methods need a
// nonzero one. The query's x stays apart from the body's x.
TEST(HttpRequestFields, WhenTheBodyGivesContentFields) {
  const struct {
    const char* Method;
    const char* ContentType;
    const char* ContentLength;  // nullptr: no header
    bool Parsed;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", nullptr, true},
      {"PUT", "application/x-www-form-urlencoded", nullptr, true},
      {"post", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", nullptr, true},
      {"GET", "application/x-www-form-urlencoded", "7", true},
      {"DELETE", "application/x-www-form-urlencoded", "7", true},
      {"GET", "application/x-www-form-urlencoded", nullptr, false},
      {"GET", "application/x-www-form-urlencoded", "0", false},
      {"POST", "application/json", "7", false},
      {"POST", "text/plain", "7", false},
      {"POST", "", "7", false},
  };
  for (const auto& c : cases) {
    THTTPRequest request;
    request.Method = c.Method;
    request.URL = "/form?x=query";
    request.Body = "x=body&";
    // An empty ContentType in a row means the header is left out.
    if (c.ContentType[0]) request.Headers.Add("Content-Type", c.ContentType);
    if (c.ContentLength) request.Headers.Add("Content-Length", c.ContentLength);
    request.ParseFields();
    const std::string label = std::string(c.Method) + " " + c.ContentType + " " +
                              (c.ContentLength ? c.ContentLength : "-");
    EXPECT_EQ(request.ContentField("x"), c.Parsed ? "body" : "") << label;
    EXPECT_EQ(request.ContentFields.Count(), c.Parsed ? 1u : 0u) << label;
    EXPECT_EQ(request.QueryField("x"), "query") << label;
  }
}

// Content-Length is set from the body so that ParseFields reads it whatever the method.
THTTPRequest MultipartRequest(const std::string& contentType, const std::string& body) {
  THTTPRequest request;
  request.Method = "POST";
  request.URL = "/upload";
  request.Headers.Add("Content-Type", contentType);
  request.Headers.Add("Content-Length", std::to_string(body.size()));
  request.Body = body;
  request.ParseFields();
  return request;
}

// Only "--XyZ" at the start of a line is a delimiter, so the preamble, the epilogue and "--XyZ"
// inside a value are skipped. A value runs to the CRLF before the next delimiter, so its inner
// CRLF stays. Header names match without case, names may be unquoted, and filename gives no field.
TEST(HttpRequestFields, MultipartFormDataFields) {
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"name\"\r\n"
      "\r\n"
      "J\xC3\xB6rg\r\nB\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "line1\nline2 --XyZ not a delimiter\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=Name\r\n"
      "\r\n"
      "second\r\n"
      "--XyZ--\r\n"
      "epilogue";
  const THTTPRequest request = MultipartRequest("multipart/form-data; boundary=XyZ", body);
  EXPECT_EQ(request.ContentFields.Count(), 3u);
  EXPECT_EQ(request.ContentField("NAME"), "J\xC3\xB6rg\r\nB");  // first wins
  EXPECT_EQ(request.ContentField("file"), "line1\nline2 --XyZ not a delimiter");
  EXPECT_EQ(request.ContentField("filename"), "");
}

// The boundary may be quoted and hold a space, and other parameters may come before it. A part
// with an empty value is still a field.
TEST(HttpRequestFields, MultipartWithQuotedBoundaryAndEmptyValue) {
  const std::string body =
      "--a b\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "\r\n"
      "--a b\r\n"
      "Content-Disposition: form-data; name=\"x\"\r\n"
      "\r\n"
      "1\r\n"
      "--a b--\r\n";
  const THTTPRequest request =
      MultipartRequest("Multipart/Form-Data; charset=utf-8; boundary=\"a b\"", body);
  EXPECT_EQ(request.ContentFields.Count(), 2u);
  EXPECT_TRUE(request.ContentFields.Has("empty"));
  EXPECT_EQ(request.ContentField("empty"), "");
  EXPECT_EQ(request.ContentField("x"), "1");
}

// A part counts only if it has a name and ends at a delimiter. So a missing boundary parameter, no
// delimiter or an unterminated part give no field, and a part without name= is skipped while the
// named part before it stays.
TEST(HttpRequestFields, MalformedMultipartGivesOnlyCompleteParts) {
  const struct {
    const char* ContentType;
    const char* Body;
    size_t Fields;
  } cases[] = {
      {"multipart/form-data", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b--",
       0},  // no boundary parameter
      {"multipart/form-data; boundary=b", "no delimiter at all", 0},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nunterminated", 0},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b\r\n"
       "Content-Disposition: form-data\r\n\r\nnameless\r\n--b--",
       1},
  };
  for (const auto& c : cases) {
    const THTTPRequest request = MultipartRequest(c.ContentType, c.Body);
    EXPECT_EQ(request.ContentFields.Count(), c.Fields) << c.Body;
  }
}

}  // namespace
}  // namespace tesk
