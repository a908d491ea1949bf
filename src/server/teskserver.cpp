#include "server/teskserver.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <system_error>

#include "db/pool.h"
#include "db/sessionstore.h"
#include "http/crosssite.h"
#include "http/session.h"
#include "http/staticfile.h"
#include "routes/dispatch.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/textutil.h"

namespace tesk {

namespace {

constexpr const char* kIndexPage = "index.html";

std::string PathBeforeQuery(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

std::string CandidateFilePath(const std::string& baseDir, const std::string& url) {
  std::string relative = url.rfind('/', 0) == 0 ? url.substr(1) : url;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return baseDir + relative;
}

std::optional<std::string> DecodeUrlPath(std::string_view path) {
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    const char* digits = path.data() + i + 1;
    const char* end = path.data() + std::min(path.size(), i + 3);
    unsigned value = 0;
    const std::from_chars_result parsed = std::from_chars(digits, end, value, 16);
    // Exactly two hex digits; from_chars alone would also take one.
    if (end - digits != 2 || parsed.ec != std::errc() || parsed.ptr != end || value == 0) {
      return std::nullopt;
    }
    decoded += static_cast<char>(value);
    i += 2;
  }
  return decoded;
}

bool HasParentSegment(const std::string& relative) {
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (relative.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool SecretEquals(const std::string& given, const std::string& expected) {
  // Every byte of the longer text is looked at, so the time taken does not
  // tell how much of a guess was right.
  size_t length = std::max(given.size(), expected.size());
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference |= static_cast<unsigned char>(a ^ b);
  }
  return difference == 0;
}

void TTeskServer::SetBaseDir(const std::string& dir) {
  baseDir_ = dir;
  if (!baseDir_.empty() && baseDir_.back() != '/' && baseDir_.back() != '\\') baseDir_ += '/';
}

void TTeskServer::OpenDatabases() {
  databases_ = MakeConnectionSource(Config.DB);
  sessions_ = MakeSessionStore(Config);
}

void TTeskServer::CloseDatabases() {
  if (databases_) databases_->Close();
  if (sessions_) sessions_->Close();
}

void TTeskServer::LoadRoutes() {
  TryWriteLog("Info", "Load", "Loading routes...");
  routes_.Install(BuildRouteTable(Config.RoutePath));
  TryWriteLog("Info", "Load", "Routes loaded");
}

TRequestSession TTeskServer::PrepareResponse(const THTTPRequest& request, THTTPResponse& response) {
  SetCommonHeaders(response);
  return PrepareSession(Config, *sessions_, request, response, std::time(nullptr));
}

void TTeskServer::RenderStream(const std::string& fileName, THTTPResponse& response) {
  ServeFile(fileName, response);
}

std::string TTeskServer::RequestLogLine(const THTTPRequest& request) const {
  // The reload URL is logged without its query string, which holds the
  // secret; so is any URL with a "secret" field (a mistyped reload URL).
  std::string url = request.URL;
  if (PathBeforeQuery(url) == kReloadPath || request.QueryFields.Has("secret")) {
    url = PathBeforeQuery(url);
  }
  // Everything but the remote address comes from the client.
  return ControlCharsAsBlanks(request.Header("Host") + url + " - " + request.Method + " - " +
                              request.Header("User-Agent")) +
         " - " + request.RemoteAddress;
}

void TTeskServer::HandleRequest(THTTPRequest& request, THTTPResponse& response) {
  const std::string fileName = CandidateFilePath(baseDir_, request.URL);
  TryWriteLog("Info", "Request", RequestLogLine(request));
  const std::string requestPath = PathBeforeQuery(request.URL);
  TRequestSession session = PrepareResponse(request, response);
  if (session.Known && IsForbiddenCrossSiteWrite(Config, request)) {
    RefuseCrossSiteWrite(request, response);
    return;
  }

  // The request keeps this table, and so its routes, alive until it ends,
  // whatever a concurrent reload installs meanwhile.
  const TRouteTablePtr routes = Routes();
  const TDispatchContext context{Config, baseDir_, *databases_};
  if (const TRouteJson* route = routes->Find(requestPath)) {
    DispatchRoute(context, request, response, session, *route, nullptr);
    return;
  }
  TRequestVars requestVars;
  std::string routeUrl;
  if (DetectRoute(*routes, requestPath, routeUrl, requestVars)) {
    DispatchRoute(context, request, response, session, routes->Get(routeUrl), &requestVars);
    return;
  }
  if (IsReloadRequest(request, requestPath)) {
    LoadRoutes();
    response.SetContent("Reloaded.");
    response.Send();
    return;
  }
  if (ServeStaticFile(request, fileName, response) || ServeIndexPage(request, response)) return;
  AnswerNotFound(response);
}

void TTeskServer::RefuseCrossSiteWrite(const THTTPRequest& request, THTTPResponse& response) {
  const std::string from = request.Headers.Has("Origin")
                               ? "origin " + request.Header("Origin")
                               : "Sec-Fetch-Site " + request.Header("Sec-Fetch-Site");
  TryWriteLog("Warn", "Request",
              ControlCharsAsBlanks("Cross-site write refused: " + request.Method + " " +
                                   PathBeforeQuery(request.URL) + " from " + from));
  response.Code = 403;
  response.CodeText = "Forbidden";
  response.SetContent("Forbidden");
  response.Send();
}

bool TTeskServer::IsReloadRequest(const THTTPRequest& request,
                                  const std::string& requestPath) const {
  return requestPath == kReloadPath && !Config.Secret.empty() &&
         request.QueryFields.Has("secret") &&
         SecretEquals(request.QueryField("secret"), Config.Secret);
}

bool TTeskServer::ServeStaticFile(const THTTPRequest& request, const std::string& fileName,
                                  THTTPResponse& response) {
  if (ServePublicFile(request, fileName, response)) return true;
  // Browsers escape blanks and other characters, and cache busting appends a
  // query string; a file named as sent wins, the decoded path comes second.
  const std::optional<std::string> decoded = DecodeUrlPath(PathBeforeQuery(request.URL));
  if (!decoded) return false;
  const std::string path = CandidateFilePath(baseDir_, *decoded);
  return path != fileName && ServePublicFile(request, path, response);
}

bool TTeskServer::ServePublicFile(const THTTPRequest& request, const std::string& path,
                                  THTTPResponse& response) {
  // Without a public directory there is nothing to serve: an empty base
  // would otherwise expose the working directory.
  if (baseDir_.empty() || HasParentSegment(path.substr(baseDir_.size())) || !IsRegularFile(path)) {
    return false;
  }
  tesk::ServeStaticFile(path, request, Config.StaticCacheControl, response);
  return true;
}

bool TTeskServer::ServeIndexPage(const THTTPRequest& request, THTTPResponse& response) {
  const std::string index = baseDir_ + kIndexPage;
  if (PathBeforeQuery(request.URL) != "/" || baseDir_.empty() || !IsRegularFile(index)) {
    return false;
  }
  // Validators, but no cache header: browsers ask for the page every time.
  tesk::ServeStaticFile(index, request, "", response);
  return true;
}

void TTeskServer::AnswerNotFound(THTTPResponse& response) {
  response.Code = 404;
  response.CodeText = "Not Found";
  if (!Config.File404.empty()) ServeNotFoundPage(baseDir_ + Config.File404, response);
}

}  // namespace tesk
