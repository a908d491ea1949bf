// What a filled request must satisfy after THTTPRequest::ParseFields,
// whatever the bytes: fields are cut from disjoint stretches of their source,
// so together they are never longer than it (decoding only shortens), and a
// multipart value is a stretch of the body as sent. Shared by the two request
// fuzz targets.
//
// Thread safety: reads only its argument.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

#include "fuzzinput.h"
#include "http/httpmessage.h"

namespace tesk::fuzz {

inline size_t TotalLength(const TFieldList& fields) {
  size_t total = 0;
  for (const auto& [name, value] : fields.Items()) total += name.size() + value.size();
  return total;
}

inline bool IsMultipart(const THTTPRequest& request) {
  std::string type = request.Header("Content-Type");
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return type.find("MULTIPART/FORM-DATA") != std::string::npos;
}

inline void CheckParsedFields(const THTTPRequest& request) {
  const size_t question = request.URL.find('?');
  const size_t queryLength = question == std::string::npos ? 0 : request.URL.size() - question - 1;
  Require(TotalLength(request.QueryFields) <= queryLength, "query fields longer than the query");
  Require(TotalLength(request.ContentFields) <= request.Body.size(),
          "content fields longer than the body");
  if (!IsMultipart(request)) return;
  for (const auto& field : request.ContentFields.Items()) {
    Require(request.Body.find(field.second) != std::string::npos,
            "a multipart value is not in the body");
  }
}

}  // namespace tesk::fuzz
