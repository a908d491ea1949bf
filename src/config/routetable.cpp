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

// The directory text that route file names are built from: RoutePath with a
// trailing "/", and the root directory for an empty RoutePath.
std::string RouteDirectory(const std::string& RoutePath) {
  return RoutePath.empty() ? std::string("/") : WithTrailingSlash(RoutePath);
}

// Reads and binds one route file. Throws the reading or binding failure;
// Route is only complete when this returns.
TRouteJson LoadRouteFile(const std::string& FileName) {
  TRouteJson route;
  BindJson(ReadTextFile(FileName), route);
  return route;
}

// Adds the route of FileName to Table, or logs why the file was skipped.
// Only failures of reading and binding are handled; a failure of the log
// itself passes to the caller.
void AddRouteFile(const std::string& FileName, TRouteTable& Table) {
  TRouteJson route;
  try {
    route = LoadRouteFile(FileName);
  } catch (const std::exception& error) {
    TryWriteLog("Error", "Load", "Router config error in " + FileName + " - " + error.what());
    return;
  }
  std::string url = route.url;
  Table.Put(url, std::move(route));
}

}  // namespace

TRouteTablePtr BuildRouteTable(const std::string& RoutePath) {
  std::vector<std::string> files;
  GetFiles(RouteDirectory(RoutePath), files, "*.json");
  auto table = std::make_shared<TRouteTable>();
  for (const std::string& file : files) AddRouteFile(file, *table);
  return table;
}

}  // namespace tesk
