#include "server/teskserver.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <system_error>

#include "db/pool.h"
#include "http/session.h"
#include "http/staticfile.h"
#include "routes/dispatch.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/textutil.h"

namespace tesk {

namespace {

constexpr const char* kIndexPage = "index.html";

std::string PathBeforeQuery(const std::string& URL) { return URL.substr(0, URL.find('?')); }

}  // namespace

std::string CandidateFilePath(const std::string& BaseDir, const std::string& URL) {
  std::string relative = URL.rfind('/', 0) == 0 ? URL.substr(1) : URL;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return BaseDir + relative;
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

bool HasParentSegment(const std::string& Relative) {
  size_t start = 0;
  while (start <= Relative.size()) {
    size_t end = Relative.find('/', start);
    if (end == std::string::npos) end = Relative.size();
    if (Relative.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool SecretEquals(const std::string& Given, const std::string& Expected) {
  // Every byte of the longer text is looked at, so the time taken does not
  // tell how much of a guess was right.
  size_t length = std::max(Given.size(), Expected.size());
  unsigned char difference = Given.size() == Expected.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    unsigned char a = i < Given.size() ? static_cast<unsigned char>(Given[i]) : 0;
    unsigned char b = i < Expected.size() ? static_cast<unsigned char>(Expected[i]) : 0;
    difference |= static_cast<unsigned char>(a ^ b);
  }
  return difference == 0;
}

void TTeskServer::SetBaseDir(const std::string& AValue) {
  FBASEDIR = AValue;
  if (!FBASEDIR.empty() && FBASEDIR.back() != '/' && FBASEDIR.back() != '\\') FBASEDIR += '/';
}

void TTeskServer::OpenDatabases() { databases_ = MakeConnectionSource(Config.DB); }

void TTeskServer::CloseDatabases() {
  if (databases_) databases_->Close();
}

void TTeskServer::LoadRoutes() {
  TryWriteLog("Info", "Load", "Loading routes...");
  FROUTES.Install(BuildRouteTable(Config.RoutePath));
  TryWriteLog("Info", "Load", "Routes loaded");
}

std::string TTeskServer::PrepareResponse(const THTTPRequest& PREQUEST, THTTPResponse& PRESPONSE) {
  SetCommonHeaders(PRESPONSE);
  return PrepareSession(Config, PREQUEST, PRESPONSE, std::time(nullptr));
}

void TTeskServer::RenderStream(const std::string& FILENAME, THTTPResponse& PRESPONSE) {
  ServeFile(FILENAME, PRESPONSE, false);
}

std::string TTeskServer::RequestLogLine(const THTTPRequest& ARequest) const {
  // The reload URL is logged without its query string, which holds the
  // secret; so is any URL with a "secret" field (a mistyped reload URL).
  std::string url = ARequest.URL;
  if (PathBeforeQuery(url) == kReloadPath || ARequest.QueryFields.Has("secret")) {
    url = PathBeforeQuery(url);
  }
  // Everything but the remote address comes from the client.
  return ControlCharsAsBlanks(ARequest.Header("Host") + url + " - " + ARequest.Method + " - " +
                              ARequest.Header("User-Agent")) +
         " - " + ARequest.RemoteAddress;
}

void TTeskServer::HandleRequest(THTTPRequest& ARequest, THTTPResponse& AResponse) {
  const std::string FN = CandidateFilePath(FBASEDIR, ARequest.URL);
  TryWriteLog("Info", "Request", RequestLogLine(ARequest));
  const std::string REQUESTPATH = PathBeforeQuery(ARequest.URL);
  const std::string SESSIONFILENAME = PrepareResponse(ARequest, AResponse);

  // The request keeps this table, and so its routes, alive until it ends,
  // whatever a concurrent reload installs meanwhile.
  const TRouteTablePtr routes = Routes();
  const TDispatchContext context{Config, FBASEDIR, *databases_};
  if (const TRouteJson* route = routes->Find(REQUESTPATH)) {
    DispatchRoute(context, ARequest, AResponse, SESSIONFILENAME, *route, nullptr);
    return;
  }
  TRequestVars REQUESTVARS;
  std::string RURL;
  if (DetectRoute(*routes, REQUESTPATH, RURL, REQUESTVARS)) {
    DispatchRoute(context, ARequest, AResponse, SESSIONFILENAME, routes->Get(RURL), &REQUESTVARS);
    return;
  }
  if (IsReloadRequest(ARequest, REQUESTPATH)) {
    LoadRoutes();
    AResponse.SetContent("Reloaded.");
    AResponse.Send();
    return;
  }
  if (ServeStaticFile(ARequest, FN, AResponse) || ServeIndexPage(REQUESTPATH, AResponse)) return;
  AnswerNotFound(AResponse);
}

bool TTeskServer::IsReloadRequest(const THTTPRequest& ARequest,
                                  const std::string& REQUESTPATH) const {
  return REQUESTPATH == kReloadPath && !Config.Secret.empty() &&
         ARequest.QueryFields.Has("secret") &&
         SecretEquals(ARequest.QueryField("secret"), Config.Secret);
}

bool TTeskServer::ServeStaticFile(const THTTPRequest& ARequest, const std::string& FN,
                                  THTTPResponse& AResponse) {
  if (ServePublicFile(FN, AResponse)) return true;
  // Browsers escape blanks and other characters, and cache busting appends a
  // query string; a file named as sent wins, the decoded path comes second.
  const std::optional<std::string> decoded = DecodeUrlPath(PathBeforeQuery(ARequest.URL));
  if (!decoded) return false;
  const std::string path = CandidateFilePath(FBASEDIR, *decoded);
  return path != FN && ServePublicFile(path, AResponse);
}

bool TTeskServer::ServePublicFile(const std::string& path, THTTPResponse& AResponse) {
  // Without a public directory there is nothing to serve: an empty base
  // would otherwise expose the working directory.
  if (FBASEDIR.empty() || HasParentSegment(path.substr(FBASEDIR.size())) || !IsRegularFile(path)) {
    return false;
  }
  ServeFile(path, AResponse, true);
  return true;
}

bool TTeskServer::ServeIndexPage(const std::string& REQUESTPATH, THTTPResponse& AResponse) {
  const std::string index = FBASEDIR + kIndexPage;
  if (REQUESTPATH != "/" || FBASEDIR.empty() || !IsRegularFile(index)) return false;
  ServeFile(index, AResponse, false);
  return true;
}

void TTeskServer::AnswerNotFound(THTTPResponse& AResponse) {
  AResponse.Code = 404;
  AResponse.CodeText = "Not Found";
  if (!Config.File404.empty()) ServeNotFoundPage(FBASEDIR + Config.File404, AResponse);
}

}  // namespace tesk
