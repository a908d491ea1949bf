// Helpers shared by the fuzz targets: splitting one fuzz input into the
// pieces a target needs, and the check that turns a broken invariant into a
// crash that libFuzzer records with its input.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tesk::fuzz {

// Splits the input at NUL bytes into at most maxPieces pieces; the last piece
// takes the rest of the input, NUL bytes included. An input with fewer NUL
// bytes gives fewer pieces (never none).
inline std::vector<std::string_view> SplitInput(const uint8_t* data, size_t size,
                                                size_t maxPieces) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < maxPieces) {
    const size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  pieces.push_back(rest);
  return pieces;
}

// Piece index, or fallback when the input had fewer pieces.
inline std::string_view PieceOr(const std::vector<std::string_view>& pieces, size_t index,
                                std::string_view fallback) {
  return index < pieces.size() ? pieces[index] : fallback;
}

// Aborts naming what when condition is false; libFuzzer saves the input.
inline void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace tesk::fuzz
