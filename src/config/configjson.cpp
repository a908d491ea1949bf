// Binding of the server configuration: one binder call per property, JSON
// member names equal to the property names.
#include "config/configjson.h"

namespace tesk {

// Binds the members of the "DB" object; each JSON member name is spelled exactly as the field it
// fills, and the three pool settings go through Int64 because the fields are int64_t.
void TDBJson::Bind(TJsonBinder& binder) {
  binder.Text("driver", driver);
  binder.Text("host", host);
  binder.Text("database", database);
  binder.Text("user", user);
  binder.Text("password", password);
  binder.Text("charset", charset);
  binder.Int64("pool_size", pool_size);
  binder.Int64("pool_wait", pool_wait);
  binder.Int64("pool_idle", pool_idle);
}

// One binder call per field, with the binder method chosen by the field's C++ type: Text for
// strings, Int64 for int64_t, UInt16 for the port, Boolean for KeepAlive, TextList for the origin
// list.
void TConfigJson::Bind(TJsonBinder& binder) {
  binder.Text("PublicPath", PublicPath);
  binder.Text("SessionPath", SessionPath);
  binder.Text("RoutePath", RoutePath);
  binder.Text("SessionName", SessionName);
  binder.Int64("SessionLifeTime", SessionLifeTime);
  binder.Text("Secret", Secret);
  // Port is uint16_t, so it is bound through UInt16 rather than Int64.
  binder.UInt16("Port", Port);
  // DB is a TDBJson, whose own Bind lists the members of this nested object.
  binder.Object("DB", DB);
  binder.Text("File404", File404);
  binder.Int64("ReadTimeout", ReadTimeout);
  binder.Boolean("KeepAlive", KeepAlive);
  binder.Int64("MaxThreads", MaxThreads);
  binder.Text("SessionCookieAttributes", SessionCookieAttributes);
  binder.Text("CrossSiteWrites", CrossSiteWrites);
  // AllowedOrigins is a std::vector<std::string>, so it is bound as a list of texts.
  binder.TextList("AllowedOrigins", AllowedOrigins);
  binder.Text("StaticCacheControl", StaticCacheControl);
  binder.Int64("MaxBodySize", MaxBodySize);
  binder.Text("OpenApiPath", OpenApiPath);
  binder.Text("HealthPath", HealthPath);
  binder.Text("ReadyPath", ReadyPath);
  binder.Text("MetricsPath", MetricsPath);
  binder.Text("AccessLog", AccessLog);
  binder.Text("TrustedProxies", TrustedProxies);
  binder.Int64("ShutdownGrace", ShutdownGrace);
  binder.Text("LogFile", LogFile);
  binder.Text("SessionStore", SessionStore);
  binder.Text("SessionTable", SessionTable);
}

}  // namespace tesk
