// TTeskServer: the service's HTTP server object. It owns the configuration
// read from the system configuration file, the public base directory and the
// route table, and decides for every request between a refused cross-site
// write, a route, the reload URL, a static file, the index page and 404.
//
// Ownership: created by the listener thread and owned through shared_ptr (the
// facility's connection threads hold it while they serve).
// Thread safety: Config, the base directory and the connection source are
// set before Activate and read-only afterwards; the route table is replaced atomically by
// LoadRoutes while requests keep the table they started with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/configjson.h"
#include "config/routetable.h"
#include "config/urlmatch.h"
#include "db/connection.h"
#include "http/httpserver.h"
#include "http/session.h"

namespace tesk {

class TTeskServer : public THTTPServer {
 public:
  // The request path that reloads the route files.
  static constexpr const char* kReloadPath = "/tesk_reload";

  TConfigJson Config;

  // Stores dir and appends "/" unless it is empty or ends with "/" or "\".
  void SetBaseDir(const std::string& dir);
  const std::string& BASEDIR() const { return baseDir_; }

  // Makes the source of database connections for Config.DB and the session
  // store. Call once Config is read and before Activate.
  void OpenDatabases();
  // Closes the database connections kept open (at shutdown).
  void CloseDatabases();

  // Builds a new route table from Config.RoutePath and installs it; logs
  // "Loading routes..." and "Routes loaded".
  void LoadRoutes();

  // The route table requests currently start with.
  TRouteTablePtr Routes() const { return routes_.Current(); }

  // The common headers and the caller's session.
  TRequestSession PrepareResponse(const THTTPRequest& request, THTTPResponse& response);

  // Streams fileName as the answer under the status already set.
  void RenderStream(const std::string& fileName, THTTPResponse& response);

 protected:
  void HandleRequest(THTTPRequest& request, THTTPResponse& response) override;

 private:
  // The request's log message; control characters the client sent are
  // written as blanks.
  std::string RequestLogLine(const THTTPRequest& request) const;
  // Answers 403 to a write another site's page sent with the visitor's
  // session, and logs it.
  void RefuseCrossSiteWrite(const THTTPRequest& request, THTTPResponse& response);
  bool IsReloadRequest(const THTTPRequest& request, const std::string& requestPath) const;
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
