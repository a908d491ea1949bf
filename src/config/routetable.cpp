// Route table loading: one TRouteJson per "*.json" file of the route
// directory, keyed by its url. The table is filled completely here and only
// then handed out as a const shared_ptr, so a reader never sees it change.
#include "config/routetable.h"

#include <exception>
#include <vector>

#include "util/helputils.h"
#include "util/log.h"

namespace tesk {

namespace {

// The directory text that route file names are built from: routePath with a
// trailing "/", and the root directory for an empty routePath.
std::string RouteDirectory(const std::string& routePath) {
  return WithTrailingSlash(routePath, TEmptyPath::IsRoot);
}

// Reads and binds one route file. Throws the reading or binding failure;
// Route is only complete when this returns.
TRouteJson LoadRouteFile(const std::string& fileName) {
  TRouteJson route;
  BindJson(ReadTextFile(fileName), route);
  return route;
}

// Adds the route of fileName to table, or logs why the file was skipped.
// Only failures of reading and binding are handled; a failure of the log
// itself passes to the caller.
void AddRouteFile(const std::string& fileName, TRouteTable& table) {
  TRouteJson route;
  try {
    route = LoadRouteFile(fileName);
  } catch (const std::exception& error) {
    TryWriteLog("Error", "Load", "Router config error in " + fileName + " - " + error.what());
    return;
  }
  std::string url = route.url;
  table.Put(url, std::move(route));
}

}  // namespace

TRouteTablePtr BuildRouteTable(const std::string& routePath) {
  std::vector<std::string> files;
  GetFiles(RouteDirectory(routePath), files, "*.json");
  auto table = std::make_shared<TRouteTable>();
  for (const std::string& file : files) AddRouteFile(file, *table);
  return table;
}

}  // namespace tesk
