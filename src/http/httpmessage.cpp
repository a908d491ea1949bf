#include "http/httpmessage.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "util/helputils.h"
#include "util/textutil.h"

namespace tesk {

namespace {

std::string_view Unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// The value of parameter name in a header value of the form
// "type; a=1; b="two"" (name compared ignoring case), or "" when absent.
std::string HeaderParameter(std::string_view headerValue, std::string_view name) {
  size_t start = headerValue.find(';');
  while (start != std::string_view::npos) {
    const size_t end = headerValue.find(';', start + 1);
    const std::string_view param = TrimBlanks(headerValue.substr(start + 1, end - start - 1));
    const size_t equals = param.find('=');
    if (equals != std::string_view::npos &&
        EqualsNoCase(TrimBlanks(param.substr(0, equals)), name)) {
      return std::string(Unquote(TrimBlanks(param.substr(equals + 1))));
    }
    start = end;
  }
  return {};
}

// Reads the "Name: value" lines of a multipart part head.
TFieldList ParsePartHead(std::string_view head) {
  TFieldList headers;
  for (const std::string& line : SplitLines(head)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    headers.Add(std::string(TrimBlanks(std::string_view(line).substr(0, colon))),
                std::string(TrimBlanks(std::string_view(line).substr(colon + 1))));
  }
  return headers;
}

// Adds the field of one multipart part (its head, an empty line, its body)
// under the name given in its Content-Disposition; parts without one are
// skipped.
void AddMultipartField(std::string_view part, TFieldList& fields) {
  std::string_view head;
  std::string_view body;
  if (part.starts_with("\r\n")) {
    body = part.substr(2);
  } else {
    const size_t headEnd = part.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return;
    head = part.substr(0, headEnd);
    body = part.substr(headEnd + 4);
  }
  const std::string disposition = ParsePartHead(head).Get("Content-Disposition");
  std::string name = HeaderParameter(disposition, "name");
  if (!name.empty()) fields.Add(std::move(name), std::string(body));
}

// Splits a multipart/form-data body at the delimiter lines of boundary. Text
// before the first delimiter and after the closing one is ignored, as is an
// unterminated last part.
void ParseMultipartFields(std::string_view body, std::string_view boundary, TFieldList& fields) {
  if (boundary.empty()) return;
  const std::string delimiter = "--" + std::string(boundary);
  const std::string nextDelimiter = "\r\n" + delimiter;
  size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return;  // closing delimiter
    const size_t lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return;
    const size_t partStart = lineEnd + 2;
    const size_t partEnd = body.find(nextDelimiter, partStart);
    if (partEnd == std::string_view::npos) return;
    AddMultipartField(body.substr(partStart, partEnd - partStart), fields);
    pos = partEnd + 2;
  }
}

// Whether the body of this request is looked at for form fields at all.
bool MayCarryFormBody(const THTTPRequest& request) {
  if (EqualsNoCase(request.Method, "POST") || EqualsNoCase(request.Method, "PUT")) {
    return true;
  }
  const std::string length = request.Header("Content-Length");
  return !length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
         length.find_first_not_of('0') != std::string::npos;
}

struct TReasonPhrase {
  int Code;
  const char* Text;
};

// RFC 2616 wording, plus the codes added by RFC 6585.
constexpr TReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {511, "Network Authentication Required"},
};

// Header values never break the head: line breaks inside become blanks.
// Appends one header line; a line break in the value would end the header
// early, so it goes out as a blank.
void AppendHeaderLine(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  const size_t start = head.size();
  head += value;
  std::replace_if(
      head.begin() + static_cast<std::ptrdiff_t>(start), head.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  head += "\r\n";
}

}  // namespace

void TFieldList::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

const std::string& TFieldList::Get(std::string_view name) const {
  static const std::string kMissing;
  for (const auto& [fieldName, value] : fields_) {
    if (EqualsNoCase(fieldName, name)) return value;
  }
  return kMissing;
}

bool TFieldList::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (EqualsNoCase(field.first, name)) return true;
  }
  return false;
}

std::string PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (const std::optional<char> escaped = PercentEscapeAt(text, i)) {
      decoded += *escaped;
      i += 2;
    } else {
      decoded += c;  // a "%" without two hex digits stays as it is
    }
  }
  return decoded;
}

void ParseUrlEncodedFields(std::string_view text, TFieldList& fields) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      const std::string piece = PercentDecode(text.substr(start, end - start));
      const size_t equals = piece.find('=');
      if (equals == std::string::npos) {
        fields.Add(piece, "");
      } else {
        fields.Add(piece.substr(0, equals), piece.substr(equals + 1));
      }
    }
    start = end + 1;
  }
}

void THTTPRequest::ParseFields() {
  const size_t question = URL.find('?');
  if (question != std::string::npos) {
    ParseUrlEncodedFields(std::string_view(URL).substr(question + 1), QueryFields);
  }
  if (!MayCarryFormBody(*this)) return;
  const std::string contentType = Header("Content-Type");
  const std::string lowerType = ToLowerAscii(contentType);
  if (lowerType.find("multipart/form-data") != std::string::npos) {
    ParseMultipartFields(Body, HeaderParameter(contentType, "boundary"), ContentFields);
  } else if (lowerType.find("application/x-www-form-urlencoded") != std::string::npos) {
    ParseUrlEncodedFields(Body, ContentFields);
  }
}

const char* ReasonPhrase(int code) {
  for (const TReasonPhrase& entry : kReasonPhrases) {
    if (entry.Code == code) return entry.Text;
  }
  return "Unknown";
}

void THTTPResponse::SetCustomHeader(std::string name, std::string value) {
  for (auto& header : customHeaders_) {
    if (EqualsNoCase(header.first, name)) {
      header.second = std::move(value);
      return;
    }
  }
  // Room for the headers an answer usually has, taken at once.
  constexpr size_t kUsualCustomHeaders = 8;
  if (customHeaders_.empty()) customHeaders_.reserve(kUsualCustomHeaders);
  customHeaders_.emplace_back(std::move(name), std::move(value));
}

std::string THTTPResponse::CustomHeader(const std::string& name) const {
  for (const auto& [headerName, value] : customHeaders_) {
    if (EqualsNoCase(headerName, name)) return value;
  }
  return {};
}

void THTTPResponse::SetContent(std::string_view text) {
  content_.clear();
  pendingCR_ = false;
  openLine_ = false;
  AddNormalized(text);
  CloseLine();
  stream_ = nullptr;
  streamSize_ = 0;
  hasBody_ = true;
}

// Appends text with CR LF and a lone CR as LF; a CR at the end of text is
// matched with an LF that starts the next text.
void THTTPResponse::AddNormalized(std::string_view text) {
  if (pendingCR_ && !text.empty() && text.front() == '\n') text.remove_prefix(1);
  if (text.empty()) return;
  pendingCR_ = false;
  size_t start = 0;
  for (size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', start)) {
    content_.append(text.substr(start, cr - start));
    content_ += '\n';
    start = cr + 1;
    if (start == text.size()) {
      pendingCR_ = true;
    } else if (text[start] == '\n') {
      ++start;
    }
  }
  content_.append(text.substr(std::min(start, text.size())));
  openLine_ = text.back() != '\n' && text.back() != '\r';
}

// The last line of a body ends with a break.
void THTTPResponse::CloseLine() {
  if (!openLine_) return;
  content_ += '\n';
  openLine_ = false;
}

void THTTPResponse::AppendContent(std::string_view text) {
  if (streamEnded_) throw std::logic_error("HTTP response body added after its end");
  if (!hasBody_ || stream_) SetContent("");
  AddNormalized(text);
  if (content_.size() < kHeldBodyBytes || sink_ == nullptr) return;
  if (!streaming_) StartBodyStream();
  WriteBodyPiece();
}

void THTTPResponse::WriteToSink(std::string_view bytes) {
  try {
    sink_->Write(bytes);
  } catch (const std::exception& error) {
    throw TResponseWriteError(error.what());
  }
}

void THTTPResponse::StartBodyStream() {
  if (sent_) throw std::logic_error("HTTP response sent twice");
  sent_ = true;
  streaming_ = true;
  if (connectionUse_ == TConnectionUse::KeepOpen && !clientReadsChunks_) {
    connectionUse_ = TConnectionUse::LastOnOpen;
  }
  WriteToSink(HeadText());
}

// Sends what content_ holds as one piece and empties it.
void THTTPResponse::WriteBodyPiece() {
  if (headOnly_ || content_.empty()) {
    content_.clear();
    return;
  }
  bodyBytesSent_ += content_.size();
  if (Chunked()) {
    char size[24];
    const int length = std::snprintf(size, sizeof size, "%zx\r\n", content_.size());
    content_.insert(0, size, static_cast<size_t>(length));
    content_ += "\r\n";
  }
  WriteToSink(content_);
  content_.clear();
}

void THTTPResponse::EndBodyStream() {
  streamEnded_ = true;
  CloseLine();
  WriteBodyPiece();
  if (Chunked() && !headOnly_) WriteToSink("0\r\n\r\n");
}

void THTTPResponse::SetContentBytes(std::string_view bytes) {
  SetContent("");
  content_.assign(bytes);
}

void THTTPResponse::SetContentStream(const TFile* file, uint64_t size, uint64_t offset) {
  content_.clear();
  pendingCR_ = false;
  openLine_ = false;
  stream_ = file;
  streamSize_ = file ? size : 0;
  streamOffset_ = file ? offset : 0;
  hasBody_ = true;
}

uint64_t THTTPResponse::BodyLength() const { return stream_ ? streamSize_ : content_.size(); }

std::string THTTPResponse::HeadText(size_t roomAfter) const {
  // Room for the usual head, so that it is built in one allocation.
  constexpr size_t kUsualHeadBytes = 512;
  std::string head;
  head.reserve(kUsualHeadBytes + roomAfter);
  const std::string code = std::to_string(Code);
  head.append("HTTP/1.1 ").append(code).append(" ").append(ReasonPhrase(Code)).append("\r\n");
  head.append("Status: ").append(code).append(" ").append(CodeText).append("\r\n");
  const bool closing = connectionUse_ == TConnectionUse::LastOnOpen;
  // On a kept connection the client finds the end of every answer by its
  // length, an empty one included.
  const bool kept = connectionUse_ != TConnectionUse::Single;
  if (!CacheControl.empty()) AppendHeaderLine(head, "Cache-Control", CacheControl);
  if (closing) {
    AppendHeaderLine(head, "Connection", "close");
  } else if (!Connection.empty()) {
    AppendHeaderLine(head, "Connection", Connection);
  }
  // A 304 has no body by definition; a length there would have to be that of
  // the unchanged file, so none is sent.
  if (streaming_) {
    if (Chunked()) AppendHeaderLine(head, "Transfer-Encoding", "chunked");
  } else if ((hasBody_ || kept) && Code != 304) {
    AppendHeaderLine(head, "Content-Length", std::to_string(BodyLength()));
  }
  if (!ContentType.empty()) AppendHeaderLine(head, "Content-Type", ContentType);
  if (!Server.empty()) AppendHeaderLine(head, "Server", Server);
  for (const auto& [name, value] : customHeaders_) {
    if (value.empty() || (closing && EqualsNoCase(name, "Keep-Alive"))) continue;
    AppendHeaderLine(head, name, value);
  }
  head += "\r\n";
  return head;
}

void THTTPResponse::Send() {
  if (streaming_ && !streamEnded_) {
    EndBodyStream();
    return;
  }
  if (sent_) throw std::logic_error("HTTP response sent twice");
  sent_ = true;
  CloseLine();
  bodyBytesSent_ = headOnly_ ? 0 : BodyLength();
  if (!sink_) return;
  const bool bodyFollows = !headOnly_ && !stream_;
  std::string bytes = HeadText(bodyFollows ? content_.size() : 0);
  if (bodyFollows) bytes += content_;
  sink_->Write(bytes);
  if (!headOnly_ && stream_ && streamSize_ > 0) {
    sink_->WriteFile(*stream_, streamOffset_, streamSize_);
  }
}

}  // namespace tesk
