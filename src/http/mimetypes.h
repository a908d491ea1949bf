// The built-in table from file extension to MIME type.
//
// Thread safety: the table is immutable.
#pragma once

#include <span>
#include <string_view>

namespace tesk {

// The type for extension (no leading ".", compared exactly and case-sensitively), or
// "" when the table has no entry. The view points into static storage.
std::string_view GetMimeType(std::string_view extension);

// One row of the table; both views point into static storage.
struct TMimeEntry {
  std::string_view Extension;
  std::string_view Type;
};

// Every row of the table, sorted by Extension (byte order), keys distinct.
std::span<const TMimeEntry> MimeTypeTable();

}  // namespace tesk
