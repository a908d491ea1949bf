// TTeskServer: the service's HTTP server object. It owns the configuration
// read from the system configuration file, the public base directory and the
// route table, and decides for every request between the health, readiness
// and metrics paths (when configured), a refused cross-site write, a route,
// the reload URL, a static file, the index page and 404. Every answered
// request is counted in the metrics and, when configured, written to the
// access log after its answer.
//
// Ownership: created by the listener thread and owned through shared_ptr (the
// facility's connection threads hold it while they serve).
// Thread safety: Config, the base directory, the connection source and the
// access log are set before Activate and read-only afterwards; the metrics
// count on any thread; the route table is replaced atomically by
// LoadRoutes while requests keep the table they started with.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/configjson.h"
#include "db/connection.h"
#include "http/httpserver.h"
#include "http/session.h"
#include "routes/routetable.h"
#include "server/accesslog.h"
#include "server/metrics.h"

namespace tesk {

class TTeskServer : public THTTPServer {
 public:
  TTeskServer();

  // The request path that reloads the route files.
  static constexpr const char* kReloadPath = "/tesk_reload";

  TConfigJson Config;

  // Stores dir and appends "/" unless it is empty or ends with "/" or "\".
  void SetBaseDir(const std::string& dir);

  // Makes the source of database connections for Config.DB and the session
  // store. Call once Config is read and before Activate.
  void OpenDatabases();
  // Closes the database connections kept open (at shutdown).
  void CloseDatabases();

  // Compiles the route files of Config.RoutePath into a new table and
  // installs it; logs
  // "Loading routes..." and "Routes loaded".
  void LoadRoutes();
  // LoadRoutes on request (the reload URL, SIGHUP), counted as a reload.
  void Reload();

  // Opens the access log and reads the trusted proxies of Config. Call once
  // Config is read and before Activate.
  void SetUpOperations();

  // The route table requests currently start with.
  TRouteTablePtr Routes() const { return routes_.Current(); }

  // The common headers and the caller's session.
  TRequestSession PrepareResponse(const THTTPRequest& request, THTTPResponse& response);

 protected:
  void HandleRequest(THTTPRequest& request, THTTPResponse& response) override;

 private:
  // What the access log and the metrics tell of an answer besides the
  // response itself.
  struct TAnswerFacts {
    std::string Route = "404";  // the route pattern, or what else answered
    bool KnownSession = false;
  };
  using TOperationsAnswer = void (TTeskServer::*)(const THTTPRequest&, THTTPResponse&);

  // Chooses the answer of the request and writes it into response.
  void Answer(THTTPRequest& request, THTTPResponse& response, TAnswerFacts& facts);
  // Counts the answer sent, and writes its access log record.
  void RecordAnswer(const THTTPRequest& request, const THTTPResponse& response,
                    const TAnswerFacts& facts, std::chrono::steady_clock::time_point started);
  // Answers a configured health, readiness or metrics path; false for
  // any other path.
  bool ServeOperationsPath(const THTTPRequest& request, const std::string& requestPath,
                           THTTPResponse& response, TAnswerFacts& facts);
  void AnswerHealth(const THTTPRequest& request, THTTPResponse& response);
  void AnswerReadiness(const THTTPRequest& request, THTTPResponse& response);
  void AnswerMetrics(const THTTPRequest& request, THTTPResponse& response);
  // Whether the metrics may go to the client: on loopback, or bearing the
  // reload secret.
  bool MayReadMetrics(const THTTPRequest& request) const;
  std::optional<TPoolFigures> PoolFigures() const;
  // text with the reload secret and the database password blanked out.
  std::string WithoutSecrets(std::string text) const;

  // The request's URL as logs show it: without a query that may hold the
  // reload secret.
  static std::string LoggedUrl(const THTTPRequest& request);
  // The request's log message; control characters the client sent are
  // written as blanks.
  std::string RequestLogLine(const THTTPRequest& request) const;
  // The request's session, or nullopt after answering 503 when the session
  // store's database cannot be reached.
  std::optional<TRequestSession> PrepareSessionOrRefuse(const THTTPRequest& request,
                                                        THTTPResponse& response);
  // Answers 403 to a write another site's page sent with the visitor's
  // session, and logs it.
  void RefuseCrossSiteWrite(const THTTPRequest& request, THTTPResponse& response);
  bool IsReloadRequest(const THTTPRequest& request, const std::string& requestPath) const;
  bool IsOpenApiRequest(const THTTPRequest& request, const std::string& requestPath) const;
  // The file fileName names, else the file of the request path percent-decoded.
  bool ServeStaticFile(const THTTPRequest& request, const std::string& fileName,
                       THTTPResponse& response);
  // Serves path (below the base directory) when it is a regular file there
  // and has no ".." segment.
  bool ServePublicFile(const THTTPRequest& request, const std::string& path,
                       THTTPResponse& response);
  bool ServeIndexPage(const THTTPRequest& request, THTTPResponse& response);
  void AnswerNotFound(THTTPResponse& response);

  std::string baseDir_;
  TRouteStore routes_;
  std::unique_ptr<TConnectionSource> databases_;
  TServerMetrics metrics_;
  const int64_t startTime_;                  // Unix seconds
  std::unique_ptr<TAccessLog> accessLog_;    // set by SetUpOperations when configured
  std::vector<std::string> trustedProxies_;  // set by SetUpOperations
  std::unique_ptr<TSessionStore> sessions_;
};

// The candidate file path for a request url: the url without its leading
// "/", every "\" written as "/", appended to baseDir.
std::string CandidateFilePath(const std::string& baseDir, const std::string& url);

// Percent-decodes a URL path ("+" stays "+"). nullopt for a "%" that is not
// followed by two hex digits and for an escaped NUL, which would cut a file
// name short.
std::optional<std::string> DecodeUrlPath(std::string_view path);

// Whether relative (a path below the base directory) has a ".." segment.
bool HasParentSegment(const std::string& relative);

// Constant-time text comparison, for secrets.
bool SecretEquals(const std::string& given, const std::string& expected);

}  // namespace tesk
