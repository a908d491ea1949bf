// Route files: read, bound and compiled one by one; the table is filled
// completely and only then handed out as a const shared_ptr, so a reader
// never sees it change.
#include "routes/routetable.h"

#include <algorithm>
#include <exception>
#include <map>
#include <numeric>
#include <utility>

#include "config/json.h"
#include "util/helputils.h"
#include "util/log.h"
#include "util/textutil.h"

namespace tesk {

namespace {

// The directory text that route file names are built from: routePath with a
// trailing "/", and the root directory for an empty routePath.
std::string RouteDirectory(const std::string& routePath) {
  return WithTrailingSlash(routePath, TEmptyPath::IsRoot);
}

// Reads, binds and compiles one file; a failure to read or bind is kept as
// the file's error.
TRouteFile CompileRouteFile(const std::string& path, const std::string& publicDir) {
  TRouteFile file{path, std::nullopt, std::nullopt, ""};
  try {
    TJsonValue document = ParseJson(ReadTextFile(path));
    TRouteJson route;
    BindJsonDocument(document, TRouteJson::ClassName,
                     [&route](TJsonBinder& binder) { route.Bind(binder); });
    file.Compiled = CompileRoute(std::move(route), {path, &document, publicDir});
    file.Document = std::move(document);
  } catch (const std::exception& error) {
    file.Error = error.what();
  }
  return file;
}

// The diagnostics between files, gathered in path order.
class TCrossFileCheck {
 public:
  explicit TCrossFileCheck(const std::vector<TRouteFile>& files) : files_(files) {}

  std::vector<TDiagnostic> Run() {
    std::vector<size_t> byPath(files_.size());
    std::iota(byPath.begin(), byPath.end(), 0);
    std::sort(byPath.begin(), byPath.end(),
              [this](size_t a, size_t b) { return files_[a].Path < files_[b].Path; });
    for (size_t place : byPath) {
      if (files_[place].Compiled) CheckUrl(place);
    }
    return std::move(diagnostics_);
  }

 private:
  void Report(const TRouteFile& file, std::string message) {
    diagnostics_.push_back(DiagnosticAt(file.Path, MemberOf(&*file.Document, "url"), message));
  }

  void CheckUrl(size_t place) {
    const TRouteFile& file = files_[place];
    const std::string& url = file.Compiled->Plan.Definition.url;
    if (!url.empty()) {
      if (auto [first, added] = urls_.emplace(url, file.Path); !added) {
        Report(file, "url " + Quoted(url) + " is also the url of " + first->second +
                         "; only one of them is served");
      }
    }
    CheckOverlaps(place, url);
  }

  // Reports the patterns of earlier files that match some path this url
  // pattern matches too: the route served for it then depends on the order
  // in which the file system lists the route directory.
  void CheckOverlaps(size_t place, const std::string& url) {
    const TRouteFile& file = files_[place];
    for (const auto& [otherUrl, otherPlace] : patterns_) {
      const std::optional<std::string> path = SharedPath(url, otherUrl);
      if (!path) continue;
      const std::string& otherFile = files_[otherPlace].Path;
      const std::string& served = place > otherPlace ? file.Path : otherFile;
      Report(file, "url pattern " + Quoted(url) + " and the pattern " + Quoted(otherUrl) + " of " +
                       otherFile + " both match paths such as " + Quoted(*path) +
                       "; the file the directory lists later is served, now " + served +
                       "; keep patterns from overlapping");
    }
    if (url.find(':') != std::string::npos) patterns_.emplace_back(url, place);
  }

  const std::vector<TRouteFile>& files_;  // in listing order
  std::vector<TDiagnostic> diagnostics_;
  std::map<std::string, std::string> urls_;               // url -> the first file that has it
  std::vector<std::pair<std::string, size_t>> patterns_;  // url pattern, its file's place
};

}  // namespace

std::vector<TRouteFile> CompileRouteFiles(const std::string& routePath,
                                          const std::string& publicDir) {
  std::vector<std::string> paths;
  GetFiles(RouteDirectory(routePath), paths, "*.json");
  std::vector<TRouteFile> files;
  for (const std::string& path : paths) files.push_back(CompileRouteFile(path, publicDir));
  return files;
}

std::vector<TDiagnostic> CrossFileDiagnostics(const std::vector<TRouteFile>& files) {
  return TCrossFileCheck(files).Run();
}

TRouteTable::TRouteTable(TOrderedMap<TRoutePlan> plans) : plans_(std::move(plans)) {
  size_t place = 0;
  for (const auto& [url, plan] : plans_) {
    if (plan.Pattern.IsPattern()) patterns_.push_back(place);
    ++place;
  }
}

TRouteMatch TRouteTable::Match(const std::string& path) const {
  TRouteMatch match;
  if (const TRoutePlan* plan = plans_.Find(path)) {
    match.Plan = plan;
    return match;
  }
  // The last match wins: look from the end.
  for (auto place = patterns_.rbegin(); place != patterns_.rend(); ++place) {
    const TRoutePlan& plan = (plans_.begin() + static_cast<std::ptrdiff_t>(*place))->second;
    if (!plan.Pattern.Match(path, match.Vars)) continue;
    match.Plan = &plan;
    match.ByPattern = true;
    return match;
  }
  return match;
}

TRouteTablePtr BuildRouteTable(const std::string& routePath, const std::string& publicDir) {
  TOrderedMap<TRoutePlan> plans;
  for (TRouteFile& file : CompileRouteFiles(routePath, publicDir)) {
    if (!file.Compiled) {
      TryWriteLog("Error", "Load", "Router config error in " + file.Path + " - " + file.Error);
      continue;
    }
    std::string url = file.Compiled->Plan.Definition.url;
    plans.Put(url, std::move(file.Compiled->Plan));
  }
  return std::make_shared<const TRouteTable>(std::move(plans));
}

}  // namespace tesk
