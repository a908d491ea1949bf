/*
 * Answers each HTTP request of the server: HandleRequest times the request, Answer picks the
 * answer in a fixed order (configured health, readiness or metrics path, session, cross-site
 * refusal, route, OpenAPI document, reload URL, static file, index page, 404), sends it if nothing
 * has yet, and RecordAnswer counts it and writes the access log. The members Config, baseDir_,
 * databases_, sessions_, routes_ and metrics_ are shared by every request. Answer dereferences
 * databases_ and sessions_ with no check, so OpenDatabases must run before any request arrives.
 * Free helpers build candidate file paths, percent-decode them, look for ".." segments and compare
 * secrets.
 */
#include "server/teskserver.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include "db/pool.h"
#include "http/crosssite.h"
#include "http/session.h"
#include "http/staticfile.h"
#include "routes/dispatch.h"
#include "server/openapi.h"
#include "server/sessionstore.h"
#include "util/fileio.h"
#include "util/helputils.h"
#include "util/log.h"
#include "util/textutil.h"

namespace tesk {

namespace {

constexpr const char* kIndexPage = "index.html";
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kBearerPrefix = "Bearer ";

// find gives npos when there is no "?", and substr(0, npos) keeps the whole text; "/a?b=1" gives
// "/a".
std::string PathBeforeQuery(const std::string& url) { return url.substr(0, url.find('?')); }

void AnswerText(THTTPResponse& response, int code, const std::string& text) {
  response.Code = code;
  response.CodeText = ReasonPhrase(code);
  response.ContentType = "text/plain; charset=utf-8";
  response.CacheControl = "no-store";
  response.SetContent(text + '\n');
}

// Any dotted address beginning with "127." counts, so the whole 127.x.x.x range is treated as
// loopback.
bool IsLoopbackAddress(const std::string& address) { return address.starts_with("127."); }

// The token of an "Authorization: Bearer <token>" header, or "".
std::string BearerToken(const std::string& authorization) {
  // The prefix is matched case-sensitively: "Bearer abc" gives "abc", and any other header gives
  // "".
  return authorization.starts_with(kBearerPrefix) ? authorization.substr(kBearerPrefix.size()) : "";
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string CandidateFilePath(const std::string& baseDir, const std::string& url) {
  // rfind('/', 0) == 0 tests for a leading "/"; with baseDir "pub/", "/css/a.css" gives
  // "pub/css/a.css".
  std::string relative = url.rfind('/', 0) == 0 ? url.substr(1) : url;
  for (char& c : relative) {
    // Backslashes become "/" so that HasParentSegment also splits "..\" into a segment of its own.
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
    // A "%" without two hex digits, or one that stands for a NUL, makes
    // the path unusable.
    const std::optional<char> escaped = PercentEscapeAt(path, i);
    if (!escaped || *escaped == '\0') return std::nullopt;
    decoded += *escaped;
    // Skips the two hex digits; the loop's ++i has already stepped past "%", so "a%20b" decodes to
    // "a b".
    i += 2;
  }
  return decoded;
}

bool HasParentSegment(const std::string& relative) {
  size_t start = 0;
  // The condition is "<=" so the last segment is checked too, even an empty one after a trailing
  // "/"; "a/.." has the segments "a" and ".." and gives true, while "..a" is not a parent segment
  // because compare needs exactly "..".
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
  // A length difference is recorded before the loop because zero padding alone would make "ab"
  // equal "ab" followed by a NUL byte.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference |= static_cast<unsigned char>(a ^ b);
  }
  return difference == 0;
}

TTeskServer::TTeskServer() : startTime_(UnixNow()) {}

void TTeskServer::SetBaseDir(const std::string& dir) {
  baseDir_ = WithTrailingSlash(dir, TEmptyPath::StaysEmpty);
}

void TTeskServer::OpenDatabases() {
  databases_ = MakeConnectionSource(Config.DB);
  sessions_ = MakeSessionStore(Config);
}

void TTeskServer::CloseDatabases() {
  // The null checks let shutdown call this even when OpenDatabases never ran.
  if (databases_) databases_->Close();
  if (sessions_) sessions_->Close();
}

void TTeskServer::LoadRoutes() {
  TryWriteLog("Info", "Load", "Loading routes...");
  // If BuildRouteTable throws, Install is not reached and requests keep the table installed
  // before.
  routes_.Install(BuildRouteTable(Config.RoutePath, baseDir_));
  TryWriteLog("Info", "Load", "Routes loaded");
}

void TTeskServer::Reload() {
  LoadRoutes();
  metrics_.CountReload();
}

void TTeskServer::SetUpOperations() {
  if (!Config.AccessLog.empty()) accessLog_ = std::make_unique<TAccessLog>(Config.AccessLog);
  trustedProxies_ = SplitAddressList(Config.TrustedProxies);
}

TRequestSession TTeskServer::PrepareResponse(const THTTPRequest& request, THTTPResponse& response) {
  SetCommonHeaders(response);
  return PrepareSession(Config, *sessions_, request, response, std::time(nullptr));
}

std::string TTeskServer::LoggedUrl(const THTTPRequest& request) {
  // The reload URL is logged without its query string, which holds the
  // secret; so is any URL with a "secret" field (a mistyped reload URL).
  if (PathBeforeQuery(request.URL) == kReloadPath || request.QueryFields.Has("secret")) {
    return PathBeforeQuery(request.URL);
  }
  return request.URL;
}

std::string TTeskServer::RequestLogLine(const THTTPRequest& request) const {
  // Everything but the remote address comes from the client.
  const std::string& host = request.Header("Host");
  // url is a copy, since LoggedUrl returns by value, while host and agent refer into the request.
  const std::string url = LoggedUrl(request);
  const std::string& agent = request.Header("User-Agent");
  std::string line;
  // The 9 reserves room for the three " - " separators.
  line.reserve(host.size() + url.size() + request.Method.size() + agent.size() +
               request.RemoteAddress.size() + 9);
  line.append(host).append(url).append(" - ").append(request.Method).append(" - ").append(agent);
  // Control characters are replaced before the remote address is appended, because that address
  // comes from the connection and not the client.
  ReplaceControlChars(line);
  return line.append(" - ").append(request.RemoteAddress);
}

void TTeskServer::HandleRequest(THTTPRequest& request, THTTPResponse& response) {
  // A steady clock keeps changes of the wall clock out of the measured duration.
  const auto started = std::chrono::steady_clock::now();
  TAnswerFacts facts;
  Answer(request, response, facts);
  // Answers that only fill in the response (reload, health, 404) are sent here; those already sent
  // (OpenAPI, cross-site 403) are not sent twice.
  if (!response.Sent()) response.Send();
  RecordAnswer(request, response, facts, started);
}

void TTeskServer::Answer(THTTPRequest& request, THTTPResponse& response, TAnswerFacts& facts) {
  const std::string requestPath = PathBeforeQuery(request.URL);
  // Operations paths come before logging and session preparation, so probes write no request log
  // line and get no session.
  if (ServeOperationsPath(request, requestPath, response, facts)) return;
  // Built from the full URL, query string included; ServeStaticFile tries this name first.
  const std::string fileName = CandidateFilePath(baseDir_, request.URL);
  TryWriteLog("Info", "Request", RequestLogLine(request));
  std::optional<TRequestSession> prepared = PrepareSessionOrRefuse(request, response);
  if (!prepared) return;
  TRequestSession& session = *prepared;
  facts.KnownSession = session.Known;
  if (!session.Known) metrics_.CountSessionCreated();
  // The cross-site check only applies when the visitor's session was known.
  if (session.Known && IsForbiddenCrossSiteWrite(Config, request)) {
    RefuseCrossSiteWrite(request, response);
    return;
  }

  // The request keeps this table, and so its routes, alive until it ends,
  // whatever a concurrent reload installs meanwhile.
  const TRouteTablePtr routes = Routes();
  const TRouteMatch match = routes->Match(requestPath);
  // A matching route wins over the OpenAPI path, the reload URL and static files.
  if (match.Plan != nullptr) {
    facts.Route = match.Plan->Definition.url;
    const TDispatchContext context{Config, baseDir_, *databases_, &metrics_.DbErrors()};
    DispatchRoute(context, request, response, session, *match.Plan,
                  match.ByPattern ? &match.Vars : nullptr);
    return;
  }
  if (IsOpenApiRequest(request, requestPath)) {
    std::vector<const TRoutePlan*> described;
    // The pointers point into the table that routes keeps alive for the rest of this request.
    for (const auto& [url, route] : *routes) described.push_back(&route);
    response.ContentType = "application/json";
    response.SetContent(OpenApiDocument(described));
    response.Send();
    return;
  }
  if (IsReloadRequest(request, requestPath)) {
    facts.Route = "reload";
    // Reloads on this request's thread; this request still holds the table it started with.
    Reload();
    response.SetContent("Reloaded.");
    return;
  }
  // The index page is tried only when no static file was served, and it answers only the path "/".
  if (ServeStaticFile(request, fileName, response) || ServeIndexPage(request, response)) {
    facts.Route = "static";
    return;
  }
  AnswerNotFound(response);
}

std::optional<TRequestSession> TTeskServer::PrepareSessionOrRefuse(const THTTPRequest& request,
                                                                   THTTPResponse& response) {
  // Only TDbError is turned into 503; any other exception leaves this function.
  try {
    return PrepareResponse(request, response);
  } catch (const TDbError& error) {
    // Sessions kept in the database: while its server is away no visitor
    // can be recognised, and issuing new sessions would log everyone out.
    TryWriteLog("Error", "Request",
                "Session store unavailable: " + WithoutSecrets(ControlCharsAsBlanks(error.what())));
    AnswerText(response, 503, "session store unavailable");
    return std::nullopt;
  }
}

void TTeskServer::RefuseCrossSiteWrite(const THTTPRequest& request, THTTPResponse& response) {
  // Origin is preferred in the log line; without it the Sec-Fetch-Site header is named.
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

void TTeskServer::RecordAnswer(const THTTPRequest& request, const THTTPResponse& response,
                               const TAnswerFacts& facts,
                               std::chrono::steady_clock::time_point started) {
  const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  // Metrics are counted whether or not an access log is configured.
  metrics_.CountRequest(response.Code, facts.Route, duration, response.BodyBytesSent());
  if (!accessLog_) return;
  accessLog_->Write(
      {std::chrono::system_clock::now(),
       ClientAddress(request.RemoteAddress, request.Header("X-Forwarded-For"), trustedProxies_),
       request.Method, LoggedUrl(request), response.Code, response.BodyBytesSent(),
       duration.count(), facts.Route, facts.KnownSession});
}

bool TTeskServer::ServeOperationsPath(const THTTPRequest& request, const std::string& requestPath,
                                      THTTPResponse& response, TAnswerFacts& facts) {
  struct TOperationsPath {
    // A pointer to a member, so one loop can check all three configured paths.
    std::string TConfigJson::*Path;
    const char* Route;
    TOperationsAnswer Answer;
  };
  static constexpr TOperationsPath kPaths[] = {
      {&TConfigJson::HealthPath, "health", &TTeskServer::AnswerHealth},
      {&TConfigJson::ReadyPath, "ready", &TTeskServer::AnswerReadiness},
      {&TConfigJson::MetricsPath, "metrics", &TTeskServer::AnswerMetrics},
  };
  for (const TOperationsPath& path : kPaths) {
    const std::string& configured = Config.*path.Path;
    // An empty configured path switches that answer off; the comparison uses the path without its
    // query.
    if (configured.empty() || configured != requestPath) continue;
    facts.Route = path.Route;
    // These paths skip PrepareResponse, so the common headers are set here.
    SetCommonHeaders(response);
    (this->*path.Answer)(request, response);
    return true;
  }
  return false;
}

void TTeskServer::AnswerHealth(const THTTPRequest&, THTTPResponse& response) {
  AnswerText(response, 200, "ok");
}

void TTeskServer::AnswerReadiness(const THTTPRequest&, THTTPResponse& response) {
  // With no database driver configured, readiness answers ok without a probe.
  if (Config.DB.driver.empty()) {
    AnswerText(response, 200, "ok");
    return;
  }
  try {
    TConnectionLease lease(*databases_, databases_->Acquire());
    // A kept connection may look alive and still have lost its server, and
    // a connector may send its reset without waiting for the answer: only a
    // statement's answer shows that the server is there.
    try {
      const std::unique_ptr<TDbStatement> probe = lease->Prepare(ParseStatement("select 1"));
      probe->Open({});
    } catch (...) {
      // Marked failed so the lease does not give this connection back for reuse, then rethrown to
      // the outer catch, which answers 503.
      lease.MarkFailed();
      throw;
    }
    AnswerText(response, 200, "ok");
  } catch (const std::exception& error) {
    AnswerText(response, 503,
               "database unavailable: " + WithoutSecrets(ControlCharsAsBlanks(error.what())));
  }
}

void TTeskServer::AnswerMetrics(const THTTPRequest& request, THTTPResponse& response) {
  if (!MayReadMetrics(request)) {
    AnswerText(response, 403, "forbidden");
    return;
  }
  response.ContentType = kMetricsType;
  response.CacheControl = "no-store";
  response.SetContent(metrics_.Text(PoolFigures(), ReadProcessFigures(startTime_)));
}

bool TTeskServer::MayReadMetrics(const THTTPRequest& request) const {
  // Requests from loopback need no token.
  if (IsLoopbackAddress(request.RemoteAddress)) return true;
  return !Config.Secret.empty() &&
         SecretEquals(BearerToken(request.Header("Authorization")), Config.Secret);
}

std::optional<TPoolFigures> TTeskServer::PoolFigures() const {
  const auto* pool = dynamic_cast<const TConnectionPool*>(databases_.get());
  if (pool == nullptr) return std::nullopt;
  const size_t open = pool->OpenCount();
  const size_t idle = pool->IdleCount();
  // Busy connections are open minus idle, clamped at 0 so the unsigned subtraction cannot wrap;
  // open 5 and idle 2 give 3.
  return TPoolFigures{open, open > idle ? open - idle : 0, pool->WaitingCount()};
}

std::string TTeskServer::WithoutSecrets(std::string text) const {
  static constexpr std::string_view kHidden = "***";
  for (const std::string* secret : {&Config.Secret, &Config.DB.password}) {
    if (secret->empty()) continue;
    size_t at = text.find(*secret);
    while (at != std::string::npos) {
      text.replace(at, secret->size(), kHidden);
      // Search on after the mark: a secret such as "*" would be found in it again.
      at = text.find(*secret, at + kHidden.size());
    }
  }
  return text;
}

bool TTeskServer::IsReloadRequest(const THTTPRequest& request,
                                  const std::string& requestPath) const {
  // An empty secret switches reload off altogether, and Has tells an absent field apart from an
  // empty one.
  return requestPath == kReloadPath && !Config.Secret.empty() &&
         request.QueryFields.Has("secret") &&
         SecretEquals(request.QueryField("secret"), Config.Secret);
}

// A route of the same path wins; the path serves nothing when it is not set.
bool TTeskServer::IsOpenApiRequest(const THTTPRequest& request,
                                   const std::string& requestPath) const {
  return !Config.OpenApiPath.empty() && requestPath == Config.OpenApiPath &&
         request.Method == "GET";
}

bool TTeskServer::ServeStaticFile(const THTTPRequest& request, const std::string& fileName,
                                  THTTPResponse& response) {
  // The name as sent is tried first, undecoded and including any query.
  if (ServePublicFile(request, fileName, response)) return true;
  // Browsers escape blanks and other characters, and cache busting appends a
  // query string; a file named as sent wins, the decoded path comes second.
  const std::optional<std::string> decoded = DecodeUrlPath(PathBeforeQuery(request.URL));
  if (!decoded) return false;
  const std::string path = CandidateFilePath(baseDir_, *decoded);
  // When decoding changed nothing, path equals fileName and the same file is not tried twice.
  return path != fileName && ServePublicFile(request, path, response);
}

bool TTeskServer::ServePublicFile(const THTTPRequest& request, const std::string& path,
                                  THTTPResponse& response) {
  // Without a public directory there is nothing to serve: an empty base
  // would otherwise expose the working directory.
  if (baseDir_.empty() || HasParentSegment(path.substr(baseDir_.size()))) return false;
  return tesk::ServeStaticFile(path, request, Config.StaticCacheControl, response);
}

bool TTeskServer::ServeIndexPage(const THTTPRequest& request, THTTPResponse& response) {
  const std::string index = baseDir_ + kIndexPage;
  // Only the exact path "/" gets the index page; a query string is ignored.
  if (PathBeforeQuery(request.URL) != "/" || baseDir_.empty()) return false;
  // Validators, but no cache header: browsers ask for the page every time.
  return tesk::ServeStaticFile(index, request, "", response);
}

void TTeskServer::AnswerNotFound(THTTPResponse& response) {
  response.Code = 404;
  response.CodeText = "Not Found";
  // The 404 page is looked up below the base directory; without File404 the 404 has no body set
  // here.
  if (!Config.File404.empty()) ServeNotFoundPage(baseDir_ + Config.File404, response);
}

}  // namespace tesk
