// The route table: routes keyed by their exact url text, in insertion order,
// and TRouteStore, which lets a reload replace the whole table while requests
// keep reading the table they started with.
//
// Thread safety: a TRouteTable is immutable once published. TRouteStore::Current
// and TRouteStore::Install may be called from any number of threads; a request
// holds the shared_ptr it got from Current() until it ends, so neither the
// table nor any of its routes is freed while it is in use.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "config/routejson.h"
#include "util/orderedmap.h"

namespace tesk {

using TRouteTable = TOrderedMap<TRouteJson>;
using TRouteTablePtr = std::shared_ptr<const TRouteTable>;

// Builds a table from every "*.json" file directly in routePath (a "/" is
// appended when missing), in directory listing order. A file that cannot be
// read or holds a document error is logged ("Error", "Load",
// "Router config error in <file> - <message>") and skipped. Does not log the
// "Loading routes..." / "Routes loaded" lines; the server does.
TRouteTablePtr BuildRouteTable(const std::string& routePath);

// The pointer swap is guarded by a mutex held only to copy or exchange the
// pointer; readers never lock while they read a table. (std::atomic of a
// shared_ptr in libstdc++ 12 releases its internal lock with relaxed order
// after a load, which is a data race with a following store.)
class TRouteStore {
 public:
  TRouteStore() : table_(std::make_shared<const TRouteTable>()) {}
  TRouteStore(const TRouteStore&) = delete;
  TRouteStore& operator=(const TRouteStore&) = delete;

  // The current table; never null.
  TRouteTablePtr Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_;
  }

  // Makes table the current table in one step. REQUIRES: table is not null.
  // The previous table is released after the lock, once its last reader is done.
  void Install(TRouteTablePtr table) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_.swap(table);
  }

 private:
  mutable std::mutex mutex_;
  TRouteTablePtr table_;  // guarded by mutex_
};

}  // namespace tesk
