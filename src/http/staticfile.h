// Sending a file from disk as the whole answer body.
//
// Thread safety: each call uses its own file handle; files are only read.
#pragma once

#include <string>
#include <string_view>

#include "http/httpmessage.h"

namespace tesk {

// The extension of the last path segment ("/" or "\" separated): the text
// after its last ".", or "" when it has none or the "." is its first char.
std::string FileExtension(std::string_view fileName);

// Opens fileName, sets Content-Type from its extension (removed when unknown),
// Content-Length from the open file, Cache-Control "public, max-age=31536000"
// when longCache, sends the response and closes the file. Leaves the status
// as it is. Throws std::system_error when the file cannot be opened (nothing
// is sent then) or when sending fails.
void ServeFile(const std::string& fileName, THTTPResponse& response, bool longCache);

// Sends fileName as the page of a 404 answer, as ServeFile does. A page that
// cannot be opened as a regular file is logged and the response left unsent,
// so that the caller still answers 404 without it: a missing or broken 404
// page must not cost the client its answer. Throws when sending fails.
void ServeNotFoundPage(const std::string& fileName, THTTPResponse& response);

}  // namespace tesk
