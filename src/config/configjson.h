// TConfigJson and TDBJson: the server configuration, filled from JSON by
// BindJson. Plain data; the defaults are those of a fresh object.
//
// Thread safety: filled by one thread before any reader starts, then read-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/json.h"
#include "util/log.h"

namespace tesk {

// Database settings (the "DB" member).
struct TDBJson {
  static constexpr const char* ClassName = "TDBJson";

  std::string driver;
  std::string host;
  std::string database;
  std::string user;
  std::string password;
  std::string charset;
  // Connections kept open and shared by requests one at a time; 0 connects
  // for every request.
  int64_t pool_size = 0;
  // Seconds a request waits for a free kept connection.
  int64_t pool_wait = 5;
  // Seconds after which an unused kept connection is closed.
  int64_t pool_idle = 60;

  void Bind(TJsonBinder& binder);
};

struct TConfigJson {
  static constexpr const char* ClassName = "TConfigJson";

  std::string PublicPath;
  std::string SessionPath;
  std::string RoutePath;
  std::string SessionName;
  int64_t SessionLifeTime = 0;
  std::string Secret;
  uint16_t Port = 0;
  TDBJson DB;
  std::string File404;
  // Seconds a client may take to send its request before the connection is
  // cut; 0 or less means the built-in 30 seconds.
  int64_t ReadTimeout = 0;
  // Whether a connection carries more than one request (up to 100, with at
  // most 5 seconds between them); off, every answer ends its connection.
  bool KeepAlive = false;
  // Threads serving requests at most; requests beyond wait in arrival order.
  // 0 or less means the built-in 1024.
  int64_t MaxThreads = 1024;
  // The URL path at which GET answers the OpenAPI description of the
  // loaded routes; empty: not served.
  std::string OpenApiPath;

  // Browser safety and caching.
  // Set-Cookie attributes after "path=/" of the session cookie; "" sends the
  // bare cookie.
  std::string SessionCookieAttributes = "HttpOnly; SameSite=Lax";
  // "allow" lets writes (methods other than GET and HEAD) of a known session
  // come from other sites; anything else refuses them with 403.
  std::string CrossSiteWrites;
  // Origins ("https://shop.example:8443") whose pages may write even so.
  std::vector<std::string> AllowedOrigins;
  // Cache-Control of static files; "" sends none.
  std::string StaticCacheControl = "public, max-age=31536000";
  // Request bodies above this many bytes are refused with 413 before they are
  // read; 0 or less means the built-in 16 MiB.
  int64_t MaxBodySize = 16 * 1024 * 1024;

  // Running in production; every key off (or today's behaviour) by default.
  // Paths answered before routes and static files: HealthPath 200 while the
  // service runs, ReadyPath 200 when a database connection can be had,
  // MetricsPath the figures in the Prometheus text format (to loopback
  // clients, or to a bearer of Secret). Empty: not answered.
  std::string HealthPath;
  std::string ReadyPath;
  std::string MetricsPath;
  // One JSON line per answered request goes to this file ("-": standard
  // output); empty: none.
  std::string AccessLog;
  // Peers whose X-Forwarded-For header names the client, comma-separated
  // IPv4 addresses.
  std::string TrustedProxies;
  // Seconds requests in flight may take to finish once a stop was asked
  // for; 0 or less stops at once.
  int64_t ShutdownGrace = 10;
  // Where the service log goes ("-": standard output; empty: the default).
  std::string LogFile = std::string(kLogDirectory) + kLogFileName;
  // Where sessions are kept: "files" (SessionPath) or "database" (the table
  // SessionTable of the route database, shared by every instance).
  std::string SessionStore = "files";
  std::string SessionTable = "tesk_sessions";

  void Bind(TJsonBinder& binder);
};

}  // namespace tesk
