// Fuzzes the way the server reads a request: the bytes go through Boost.Beast's
// request parser with the server's limits, in the chunks they might arrive
// in, and a whole request fills a THTTPRequest as the server fills it, fields
// parsed. The first input byte is the chunk size (0: all at once), the rest
// is what the client sends before it closes its side.
//
// The server's reader (http/requestreader.h) works on a socket; the function
// below follows TRequestReader step by step and hands the request to the same
// BuildRequest.
#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzzinput.h"
#include "http/httpmessage.h"
#include "http/requestreader.h"
#include "requestchecks.h"

namespace {

namespace http = boost::beast::http;
using TRequestParser = http::request_parser<http::string_body>;

// The server's limits.
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kMaxBodyBytes = 16 * 1024 * 1024;

// Offers the buffered bytes to the parser. Returns false when the request is
// complete or refused (complete tells which), true when it needs more input.
bool ParseBuffered(TRequestParser& parser, std::string& buffer, bool& complete) {
  while (!parser.is_done() && !buffer.empty()) {
    boost::system::error_code error;
    const size_t used = parser.put(boost::asio::buffer(buffer), error);
    buffer.erase(0, used);
    if (error == http::error::need_more) return true;
    if (error) {
      complete = false;
      return false;
    }
    if (used == 0) return true;
  }
  if (!parser.is_done()) return true;
  complete = true;
  return false;
}

// Feeds bytes in chunks of chunkSize, then the end of the stream. Returns
// whether a whole request was read.
bool ReadRequest(std::string_view bytes, size_t chunkSize, TRequestParser& parser) {
  std::string buffer;
  bool complete = false;
  for (size_t offset = 0;;) {
    if (!ParseBuffered(parser, buffer, complete)) return complete;
    if (offset == bytes.size()) {
      if (offset == 0) return false;
      boost::system::error_code error;
      parser.put_eof(error);
      return !error && parser.is_done();
    }
    const size_t take = std::min(chunkSize, bytes.size() - offset);
    buffer.append(bytes.substr(offset, take));
    offset += take;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunkSize = data[0] == 0 ? size : data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  TRequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kMaxBodyBytes);
  parser.eager(true);
  if (!ReadRequest(bytes, chunkSize, parser)) return 0;

  const tesk::THTTPRequest request = tesk::http_internal::BuildRequest(parser.get(), "127.0.0.1");
  tesk::fuzz::Require(!request.Method.empty(), "a request without a method");
  tesk::fuzz::CheckParsedFields(request);
  return 0;
}
