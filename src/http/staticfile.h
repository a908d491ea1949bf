// Sending a file from disk as the answer body: whole, or for a static file
// also one byte range of it, or nothing when the client's copy is current.
//
// Small files that stay unchanged are kept in memory for the process
// (smallfilecache.h), so that serving one again costs one stat.
// Thread safety: each call uses its own file handle; files are only read;
// the kept small files are shared under their own lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/httpmessage.h"

namespace tesk {

// The extension of the last path segment ("/" or "\" separated): the text
// after its last ".", or "" when it has none or the "." is its first char.
std::string FileExtension(std::string_view fileName);

// Opens fileName, sets Content-Type from its extension (removed when unknown)
// and Content-Length from the open file, sends the response and closes the
// file. Leaves the status as it is. Throws std::system_error when the file
// cannot be opened (nothing is sent then) or when sending fails.
void ServeFile(const std::string& fileName, THTTPResponse& response);

// Serves fileName as a static file for request: Last-Modified, a strong
// ETag and cacheControl ("" for no Cache-Control) on every answer; 304
// without a body when If-None-Match (which takes precedence) or
// If-Modified-Since finds the client's copy current; for a GET with one byte
// range (unless If-Range names another version) 206 with that range, or 416
// when it lies beyond the file; otherwise 200 with the whole file. Returns
// false, having sent nothing, when fileName names no regular file (links
// followed). Throws as ServeFile.
bool ServeStaticFile(const std::string& fileName, const THTTPRequest& request,
                     const std::string& cacheControl, THTTPResponse& response);

// What a Range header asks of a file of size bytes.
struct TRangeChoice {
  enum class TKind {
    Whole,          // no range, several, or not understood: the whole file
    Part,           // the bytes First to First + Length - 1
    Unsatisfiable,  // the range lies beyond the file
  };
  TKind Kind = TKind::Whole;
  uint64_t First = 0;
  uint64_t Length = 0;
};
TRangeChoice ChooseByteRange(std::string_view rangeHeader, uint64_t size);

// Sends fileName as the page of a 404 answer, as ServeFile does. A page that
// cannot be opened as a regular file is logged and the response left unsent,
// so that the caller still answers 404 without it: a missing or broken 404
// page must not cost the client its answer. Throws when sending fails.
void ServeNotFoundPage(const std::string& fileName, THTTPResponse& response);

}  // namespace tesk
