// Binding of the server configuration: one binder call per property, JSON
// member names equal to the property names.
#include "config/configjson.h"

namespace tesk {

void TDBJson::Bind(TJsonBinder& Binder) {
  Binder.Text("driver", driver);
  Binder.Text("host", host);
  Binder.Text("database", database);
  Binder.Text("user", user);
  Binder.Text("password", password);
  Binder.Text("charset", charset);
  Binder.Int64("pool_size", pool_size);
  Binder.Int64("pool_wait", pool_wait);
  Binder.Int64("pool_idle", pool_idle);
}

void TConfigJson::Bind(TJsonBinder& Binder) {
  Binder.Text("PublicPath", PublicPath);
  Binder.Text("SessionPath", SessionPath);
  Binder.Text("RoutePath", RoutePath);
  Binder.Text("SessionName", SessionName);
  Binder.Int64("SessionLifeTime", SessionLifeTime);
  Binder.Text("Secret", Secret);
  Binder.UInt16("Port", Port);
  Binder.Object("DB", DB);
  Binder.Text("File404", File404);
  Binder.Int64("ReadTimeout", ReadTimeout);
  Binder.Boolean("KeepAlive", KeepAlive);
  Binder.Int64("MaxThreads", MaxThreads);
}

}  // namespace tesk
