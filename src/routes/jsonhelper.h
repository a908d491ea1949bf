// JSON string escaping and typed values for the result document.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "db/textforms.h"

namespace tesk {

// text with backslash, "/" (unless keepSlash) and double quote escaped by a
// backslash, the control characters 8, 9, 10, 12 and 13 as \b \t \n \f \r and
// every other character below 32 as \u00XX. All other bytes, UTF-8 ones
// included, are copied unchanged.
std::string Escape(std::string_view text, bool keepSlash = false);

// value as a JSON value: null, a number or boolean as written, or a string
// escaped by Escape and quoted.
std::string JsonValue(const TTypedValue& value);

}  // namespace tesk
