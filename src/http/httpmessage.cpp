#include "http/httpmessage.h"

#include <stdexcept>

#include "util/helputils.h"

namespace tesk {

namespace {

char AsciiUpper(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C; }

bool EqualsIgnoreCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    if (AsciiUpper(A[i]) != AsciiUpper(B[i])) return false;
  }
  return true;
}

std::string UpperCase(std::string_view Text) {
  std::string upper(Text);
  for (char& c : upper) c = AsciiUpper(c);
  return upper;
}

std::string_view Trim(std::string_view Text) {
  const size_t first = Text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = Text.find_last_not_of(" \t");
  return Text.substr(first, last - first + 1);
}

std::string_view Unquote(std::string_view Text) {
  if (Text.size() >= 2 && Text.front() == '"' && Text.back() == '"') {
    return Text.substr(1, Text.size() - 2);
  }
  return Text;
}

int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// The value of parameter Name in a header value of the form
// "type; a=1; b="two"" (name compared ignoring case), or "" when absent.
std::string HeaderParameter(std::string_view HeaderValue, std::string_view Name) {
  size_t start = HeaderValue.find(';');
  while (start != std::string_view::npos) {
    const size_t end = HeaderValue.find(';', start + 1);
    const std::string_view param = Trim(HeaderValue.substr(start + 1, end - start - 1));
    const size_t equals = param.find('=');
    if (equals != std::string_view::npos && EqualsIgnoreCase(Trim(param.substr(0, equals)), Name)) {
      return std::string(Unquote(Trim(param.substr(equals + 1))));
    }
    start = end;
  }
  return {};
}

// Reads the "Name: value" lines of a multipart part head.
TFieldList ParsePartHead(std::string_view Head) {
  TFieldList headers;
  for (const std::string& line : SplitLines(Head)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    headers.Add(std::string(Trim(std::string_view(line).substr(0, colon))),
                std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
  return headers;
}

// Adds the field of one multipart part (its head, an empty line, its body)
// under the name given in its Content-Disposition; parts without one are
// skipped.
void AddMultipartField(std::string_view Part, TFieldList& Fields) {
  std::string_view head;
  std::string_view body;
  if (Part.starts_with("\r\n")) {
    body = Part.substr(2);
  } else {
    const size_t head_end = Part.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return;
    head = Part.substr(0, head_end);
    body = Part.substr(head_end + 4);
  }
  const std::string disposition = ParsePartHead(head).Get("Content-Disposition");
  std::string name = HeaderParameter(disposition, "name");
  if (!name.empty()) Fields.Add(std::move(name), std::string(body));
}

// Splits a multipart/form-data Body at the delimiter lines of Boundary. Text
// before the first delimiter and after the closing one is ignored, as is an
// unterminated last part.
void ParseMultipartFields(std::string_view Body, std::string_view Boundary, TFieldList& Fields) {
  if (Boundary.empty()) return;
  const std::string delimiter = "--" + std::string(Boundary);
  const std::string next_delimiter = "\r\n" + delimiter;
  size_t pos = Body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (Body.substr(pos, 2) == "--") return;  // closing delimiter
    const size_t line_end = Body.find("\r\n", pos);
    if (line_end == std::string_view::npos) return;
    const size_t part_start = line_end + 2;
    const size_t part_end = Body.find(next_delimiter, part_start);
    if (part_end == std::string_view::npos) return;
    AddMultipartField(Body.substr(part_start, part_end - part_start), Fields);
    pos = part_end + 2;
  }
}

// Whether the body of this request is looked at for form fields at all.
bool MayCarryFormBody(const THTTPRequest& Request) {
  if (EqualsIgnoreCase(Request.Method, "POST") || EqualsIgnoreCase(Request.Method, "PUT")) {
    return true;
  }
  const std::string length = Request.Header("Content-Length");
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
std::string HeaderLine(std::string_view Name, std::string_view Value) {
  std::string line(Name);
  line += ": ";
  for (char c : Value) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += "\r\n";
  return line;
}

}  // namespace

void TFieldList::Add(std::string Name, std::string Value) {
  FFields.emplace_back(std::move(Name), std::move(Value));
}

std::string TFieldList::Get(std::string_view Name) const {
  for (const auto& [name, value] : FFields) {
    if (EqualsIgnoreCase(name, Name)) return value;
  }
  return {};
}

bool TFieldList::Has(std::string_view Name) const {
  for (const auto& field : FFields) {
    if (EqualsIgnoreCase(field.first, Name)) return true;
  }
  return false;
}

std::string PercentDecode(std::string_view Text) {
  std::string decoded;
  decoded.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%' && i + 2 < Text.size() && HexDigitValue(Text[i + 1]) >= 0 &&
               HexDigitValue(Text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexDigitValue(Text[i + 1]) * 16 + HexDigitValue(Text[i + 2]));
      i += 2;
    } else {
      decoded += c;  // a "%" without two hex digits stays as it is
    }
  }
  return decoded;
}

void ParseUrlEncodedFields(std::string_view Text, TFieldList& Fields) {
  size_t start = 0;
  while (start <= Text.size()) {
    size_t end = Text.find('&', start);
    if (end == std::string_view::npos) end = Text.size();
    if (end > start) {
      const std::string piece = PercentDecode(Text.substr(start, end - start));
      const size_t equals = piece.find('=');
      if (equals == std::string::npos) {
        Fields.Add(piece, "");
      } else {
        Fields.Add(piece.substr(0, equals), piece.substr(equals + 1));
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
  const std::string content_type = Header("Content-Type");
  const std::string upper_type = UpperCase(content_type);
  if (upper_type.find("MULTIPART/FORM-DATA") != std::string::npos) {
    ParseMultipartFields(Body, HeaderParameter(content_type, "boundary"), ContentFields);
  } else if (upper_type.find("APPLICATION/X-WWW-FORM-URLENCODED") != std::string::npos) {
    ParseUrlEncodedFields(Body, ContentFields);
  }
}

const char* ReasonPhrase(int Code) {
  for (const TReasonPhrase& entry : kReasonPhrases) {
    if (entry.Code == Code) return entry.Text;
  }
  return "Unknown";
}

void THTTPResponse::SetCustomHeader(const std::string& Name, const std::string& Value) {
  for (auto& header : FCustomHeaders) {
    if (EqualsIgnoreCase(header.first, Name)) {
      header.second = Value;
      return;
    }
  }
  FCustomHeaders.emplace_back(Name, Value);
}

std::string THTTPResponse::CustomHeader(const std::string& Name) const {
  for (const auto& [name, value] : FCustomHeaders) {
    if (EqualsIgnoreCase(name, Name)) return value;
  }
  return {};
}

void THTTPResponse::SetContent(std::string_view Text) {
  FLines = SplitLines(Text);
  FStream = nullptr;
  FStreamSize = 0;
  FHasBody = true;
}

std::string THTTPResponse::Content() const {
  std::string text;
  for (const std::string& line : FLines) {
    text += line;
    text += '\n';
  }
  return text;
}

void THTTPResponse::SetContentStream(const TFile* File, uint64_t Size) {
  FLines.clear();
  FStream = File;
  FStreamSize = File ? Size : 0;
  FHasBody = true;
}

uint64_t THTTPResponse::BodyLength() const {
  if (FStream) return FStreamSize;
  uint64_t length = 0;
  for (const std::string& line : FLines) length += line.size() + 1;
  return length;
}

std::string THTTPResponse::HeadText() const {
  std::string head = "HTTP/1.1 " + std::to_string(Code) + " " + ReasonPhrase(Code) + "\r\n";
  head += "Status: " + std::to_string(Code) + " " + CodeText + "\r\n";
  const bool closing = FConnectionUse == TConnectionUse::LastOnOpen;
  // On a kept connection the client finds the end of every answer by its
  // length, an empty one included.
  const bool kept = FConnectionUse != TConnectionUse::Single;
  if (!CacheControl.empty()) head += HeaderLine("Cache-Control", CacheControl);
  if (closing) {
    head += HeaderLine("Connection", "close");
  } else if (!Connection.empty()) {
    head += HeaderLine("Connection", Connection);
  }
  if (FHasBody || kept) head += HeaderLine("Content-Length", std::to_string(BodyLength()));
  if (!ContentType.empty()) head += HeaderLine("Content-Type", ContentType);
  if (!Server.empty()) head += HeaderLine("Server", Server);
  for (const auto& [name, value] : FCustomHeaders) {
    if (value.empty() || (closing && EqualsIgnoreCase(name, "Keep-Alive"))) continue;
    head += HeaderLine(name, value);
  }
  head += "\r\n";
  return head;
}

void THTTPResponse::Send() {
  if (FSent) throw std::logic_error("HTTP response sent twice");
  FSent = true;
  if (!FSink) return;
  std::string bytes = HeadText();
  if (!FHeadOnly && !FStream) bytes += Content();
  FSink->Write(bytes);
  if (!FHeadOnly && FStream && FStreamSize > 0) FSink->WriteFile(*FStream, FStreamSize);
}

}  // namespace tesk
