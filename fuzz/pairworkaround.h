// Force-included into every file of the fuzz build while config/json.h does
// not build with clang (see CMakeLists.txt here, which checks that first).
//
// TJsonValue holds std::vector<std::pair<std::string, TJsonValue>>: a pair
// with a half that is incomplete where the vector is declared. GCC accepts
// it; with clang, libstdc++ 12's pair asks whether TJsonValue is implicitly
// default-constructible while that very question needs the pair complete,
// and the build stops ("arithmetic on a pointer to an incomplete type
// 'std::pair<std::basic_string<char>, tesk::TJsonValue>'"). Giving the
// answer up front (true: TJsonValue has an implicit default constructor)
// breaks the cycle without changing any behaviour. Remove this file once
// TJsonValue's members use a named type instead of std::pair.
#pragma once

#include <type_traits>

namespace tesk {
class TJsonValue;
}  // namespace tesk

template <>
struct std::__is_implicitly_default_constructible<tesk::TJsonValue> : std::true_type {};
