// TOrderedMap: a small map that keeps its keys in insertion order.
//
// Keys are compared byte for byte. Putting a key that is present replaces its
// value and keeps its position; a new key is appended. Used for the route
// table and for the variables of a matched URL pattern.
//
// Thread safety: none; share only as const after it is filled.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tesk {

template <typename TValue>
class TOrderedMap {
 public:
  size_t Count() const { return FEntries.size(); }

  // REQUIRES: Index < Count().
  const std::string& KeyAt(size_t Index) const { return FEntries[Index].first; }

  // REQUIRES: Contains(Key).
  const TValue& Get(const std::string& Key) const { return FEntries[FIndex.at(Key)].second; }

  // Returns the value stored under Key, or nullptr.
  const TValue* Find(const std::string& Key) const {
    auto it = FIndex.find(Key);
    return it == FIndex.end() ? nullptr : &FEntries[it->second].second;
  }

  void Put(const std::string& Key, TValue Value) {
    auto it = FIndex.find(Key);
    if (it != FIndex.end()) {
      FEntries[it->second].second = std::move(Value);
      return;
    }
    FIndex.emplace(Key, FEntries.size());
    FEntries.emplace_back(Key, std::move(Value));
  }

  void Clear() {
    FEntries.clear();
    FIndex.clear();
  }

  auto begin() const { return FEntries.begin(); }
  auto end() const { return FEntries.end(); }

 private:
  std::vector<std::pair<std::string, TValue>> FEntries;
  std::unordered_map<std::string, size_t> FIndex;
};

}  // namespace tesk
