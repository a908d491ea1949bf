// The request and response objects of one HTTP exchange and the exact wire
// form of an answer.
//
// A THTTPRequest is filled by the server facility (httpserver.h) from the
// parsed request. A THTTPResponse is created empty for each request and sent
// exactly once, through the TResponseSink the facility attaches to it.
//
// Thread safety: both objects belong to one connection thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fileio.h"

namespace tesk {

// name/value pairs looked up case-insensitively; the first match wins.
class TFieldList {
 public:
  void Add(std::string name, std::string value);
  // The value of the first field named name (ASCII case-insensitive), or "".
  // The reference stays valid until the list changes.
  const std::string& Get(std::string_view name) const;
  // Makes room for count fields in all.
  void Reserve(size_t count) { fields_.reserve(count); }
  bool Has(std::string_view name) const;
  size_t Count() const { return fields_.size(); }
  const std::vector<std::pair<std::string, std::string>>& Items() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Percent-decodes text ("%XX" and "+" as a blank).
std::string PercentDecode(std::string_view text);

// Splits a query string at "&", decodes each piece, splits it at its first "=".
void ParseUrlEncodedFields(std::string_view text, TFieldList& fields);

struct THTTPRequest {
  std::string Method;         // as sent, letter case kept
  std::string URL;            // raw request target, query string included
  std::string RemoteAddress;  // client IP as text
  TFieldList Headers;
  TFieldList QueryFields;
  TFieldList ContentFields;
  std::string Body;

  const std::string& Header(std::string_view name) const { return Headers.Get(name); }
  const std::string& QueryField(std::string_view name) const { return QueryFields.Get(name); }
  const std::string& ContentField(std::string_view name) const { return ContentFields.Get(name); }

  // Fills QueryFields from URL, and ContentFields from Body when the rules for
  // form bodies apply (urlencoded or multipart/form-data).
  void ParseFields();
};

// A write of an answer's bytes that failed (the client went away, the
// connection broke); what() is the sink's error text.
class TResponseWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a response's bytes go. Implemented by the connection (and by tests).
class TResponseSink {
 public:
  virtual ~TResponseSink() = default;
  // Throws on a write error (for example the client went away).
  virtual void Write(std::string_view bytes) = 0;
  // Copies size bytes of file, from byte offset on, to the connection.
  virtual void WriteFile(const TFile& file, uint64_t offset, uint64_t size) = 0;
};

// The standard reason phrase of code ("OK", "Not Found", ...).
const char* ReasonPhrase(int code);

// What the connection does after an answer, as its head tells the client.
enum class TConnectionUse {
  Single,      // one request per connection: the head is left as the handler set it
  KeepOpen,    // more requests follow: the head always carries Content-Length
  LastOnOpen,  // a kept connection closes after this answer: Content-Length
               // always, "Connection: close" instead of Connection and Keep-Alive
};

class THTTPResponse {
 public:
  explicit THTTPResponse(TResponseSink* sink = nullptr, bool headOnly = false)
      : sink_(sink), headOnly_(headOnly) {}
  THTTPResponse(const THTTPResponse&) = delete;
  THTTPResponse& operator=(const THTTPResponse&) = delete;

  int Code = 200;
  std::string CodeText = "OK";

  // Standard headers, sent in the fixed order Cache-Control, Connection,
  // Content-Length, Content-Type, Server. Content-Type defaults to
  // "text/html"; setting it to "" removes it.
  std::string CacheControl;
  std::string Connection;
  std::string ContentType = "text/html";
  std::string Server;

  // Custom headers keep the order in which each name was first set; setting
  // a name again replaces its value in place; empty values are not sent.
  void SetCustomHeader(std::string name, std::string value);
  std::string CustomHeader(const std::string& name) const;

  // The body as text: every line goes out followed by LF (CR LF and a lone
  // CR become LF; a last line without a break gets one).
  void SetContent(std::string_view text);
  // The body read back in that form.
  const std::string& Content() const { return content_; }

  // Adds text to the body in SetContent's form, as if the whole body had
  // been set at once. A body that stays under kHeldBodyBytes goes out whole
  // with its length on Send; one that grows past it goes out while it grows:
  // the head first (without a length; chunked when the connection stays
  // open after it and the client reads chunks, else ended by closing the
  // connection), then the body in pieces of
  // about kHeldBodyBytes. From then on Sent() is true, the head can no
  // longer change, and Send ends the body. Throws TResponseWriteError when a
  // write fails.
  void AppendContent(std::string_view text);
  static constexpr size_t kHeldBodyBytes = 64 * 1024;

  // The body as bytes, sent unchanged (no line breaks are added or changed).
  void SetContentBytes(std::string_view bytes);

  // Makes file the body (size bytes from byte offset on); Content-Length
  // becomes size. file is not owned and must stay open until the response is
  // sent.
  void SetContentStream(const TFile* file, uint64_t size, uint64_t offset = 0);

  // Set by the server facility before the handler runs; Single by default.
  // A client that reads no chunked bodies (HTTP/1.0) gets a body that grows
  // past kHeldBodyBytes on a kept connection ended by the connection's end
  // instead: the use becomes LastOnOpen when the body begins to go out.
  void SetConnectionUse(TConnectionUse use, bool clientReadsChunks = true) {
    connectionUse_ = use;
    clientReadsChunks_ = clientReadsChunks;
  }
  TConnectionUse ConnectionUse() const { return connectionUse_; }

  // The head: status line, "Status:" line, headers, empty line (CR LF each),
  // in a string with room for roomAfter more bytes (the body that follows).
  std::string HeadText(size_t roomAfter = 0) const;

  // Writes head and body through the sink (the head only when made headOnly; a
  // response without a sink is only marked sent), or the rest of a body
  // that already began to go out (see AppendContent). Throws
  // std::logic_error on a second send, and the sink's error on a write error
  // (the response then counts as sent).
  void Send();
  bool Sent() const { return sent_; }
  // Whether the whole answer went out: sent, and a body that went out while
  // it grew has its end.
  bool Complete() const { return sent_ && (!streaming_ || streamEnded_); }
  // The body bytes Send sent (or began to send); 0 before Send and for a
  // HEAD request.
  uint64_t BodyBytesSent() const { return bodyBytesSent_; }

 private:
  uint64_t BodyLength() const;
  // How the end of a body sent while it grows is found: chunks on a
  // connection that stays open, else the end of the connection.
  bool Chunked() const { return connectionUse_ == TConnectionUse::KeepOpen; }
  void AddNormalized(std::string_view text);
  void CloseLine();
  void WriteToSink(std::string_view bytes);
  void StartBodyStream();
  void WriteBodyPiece();
  void EndBodyStream();

  TResponseSink* sink_;
  bool headOnly_;
  bool sent_ = false;
  uint64_t bodyBytesSent_ = 0;
  bool hasBody_ = false;  // content or stream was set: Content-Length is sent
  TConnectionUse connectionUse_ = TConnectionUse::Single;
  bool clientReadsChunks_ = true;
  std::string content_;
  bool pendingCR_ = false;  // the last text added ended in CR: an LF next is its part
  bool openLine_ = false;   // the last byte added is no line break
  bool streaming_ = false;  // the head went out: content_ holds what follows
  bool streamEnded_ = false;
  const TFile* stream_ = nullptr;
  uint64_t streamSize_ = 0;
  uint64_t streamOffset_ = 0;
  std::vector<std::pair<std::string, std::string>> customHeaders_;
};

}  // namespace tesk
