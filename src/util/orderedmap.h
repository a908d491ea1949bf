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
  size_t Count() const { return entries_.size(); }

  // REQUIRES: index < Count().
  const std::string& KeyAt(size_t index) const { return entries_[index].first; }

  // REQUIRES: Contains(key).
  const TValue& Get(const std::string& key) const { return entries_[index_.at(key)].second; }

  // Returns the value stored under key, or nullptr.
  const TValue* Find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }

  void Put(const std::string& key, TValue value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(value));
  }

  void Clear() {
    entries_.clear();
    index_.clear();
  }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<std::string, TValue>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace tesk
