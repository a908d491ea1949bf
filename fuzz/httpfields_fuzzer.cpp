// Fuzzes the parsing of request fields (THTTPRequest::ParseFields): the URL's
// query, and urlencoded and multipart/form-data bodies, with request parts no
// HTTP parser would let through. The input is NUL-separated: method, raw
// request target, header lines ("Name: value", one per LF), and the body
// (the rest, NUL bytes included).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzinput.h"
#include "http/httpmessage.h"
#include "requestchecks.h"

namespace {

void AddHeaderLines(std::string_view lines, tesk::TFieldList& headers) {
  while (!lines.empty()) {
    const size_t end = std::min(lines.find('\n'), lines.size());
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tesk::fuzz::PieceOr;
  const std::vector<std::string_view> pieces = tesk::fuzz::SplitInput(data, size, 4);
  tesk::THTTPRequest request;
  request.Method = PieceOr(pieces, 0, "POST");
  request.URL = PieceOr(pieces, 1, "/");
  AddHeaderLines(PieceOr(pieces, 2, ""), request.Headers);
  request.Body = PieceOr(pieces, 3, "");
  request.ParseFields();
  tesk::fuzz::CheckParsedFields(request);
  return 0;
}
