// The route table: every route file of the route directory compiled into a
// plan, keyed by its exact url text in listing order, and TRouteStore, which
// lets a reload replace the whole table while requests keep reading the
// table they started with. The server builds tables; `tesk --check` and
// `tesk --openapi` read the same compiled files.
//
// Thread safety: a TRouteTable is immutable once published. TRouteStore::Current
// and TRouteStore::Install may be called from any number of threads; a request
// holds the shared_ptr it got from Current() until it ends, so neither the
// table nor any of its plans is freed while it is in use.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/json.h"
#include "config/urlmatch.h"
#include "routes/routeplan.h"
#include "util/orderedmap.h"

namespace tesk {

// One route file: its document and plan, or why it could not be read or
// bound.
struct TRouteFile {
  std::string Path;
  std::optional<TJsonValue> Document;  // set with Compiled: places for later reports
  std::optional<TCompiledRoute> Compiled;
  std::string Error;  // when not compiled
};

// Every "*.json" file directly in routePath (a "/" is appended when missing;
// an empty routePath is the root directory), in directory listing order, read,
// bound and compiled; views are looked for in publicDir.
std::vector<TRouteFile> CompileRouteFiles(const std::string& routePath,
                                          const std::string& publicDir);

// What only shows between files (files in listing order): a url that an
// earlier file already has, and patterns that can match the same path, for
// which the route served depends on the listing order. Reported as a reader
// of the files in path order meets them.
std::vector<TDiagnostic> CrossFileDiagnostics(const std::vector<TRouteFile>& files);

// A route found for a request path.
struct TRouteMatch {
  const TRoutePlan* Plan = nullptr;  // nullptr when none matched
  bool ByPattern = false;
  TRequestVars Vars;  // the pattern's variables when ByPattern
};

class TRouteTable {
 public:
  TRouteTable() = default;
  explicit TRouteTable(TOrderedMap<TRoutePlan> plans);

  size_t Count() const { return plans_.Count(); }
  // The plan of the route with url exactly, or nullptr.
  const TRoutePlan* Find(const std::string& url) const { return plans_.Find(url); }
  // The route whose url is path, else the last route in table order whose
  // pattern matches path.
  TRouteMatch Match(const std::string& path) const;

  auto begin() const { return plans_.begin(); }
  auto end() const { return plans_.end(); }

 private:
  TOrderedMap<TRoutePlan> plans_;
  std::vector<size_t> patterns_;  // the places of the url patterns, in table order
};

using TRouteTablePtr = std::shared_ptr<const TRouteTable>;

// Builds a table from CompileRouteFiles. A file that cannot be read or holds
// a document error is logged ("Error", "Load",
// "Router config error in <file> - <message>") and skipped; diagnostics are
// left to `tesk --check`. A url that several files have keeps its first place
// and the last file's route. Does not log the "Loading routes..." /
// "Routes loaded" lines; the server does.
TRouteTablePtr BuildRouteTable(const std::string& routePath, const std::string& publicDir = "");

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
