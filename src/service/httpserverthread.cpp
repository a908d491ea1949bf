#include "service/httpserverthread.h"

#include <chrono>
#include <filesystem>

#include "config/json.h"
#include "util/helputils.h"
#include "util/log.h"

namespace tesk {

namespace {

constexpr std::chrono::seconds kDefaultReadTimeout(30);

std::chrono::milliseconds ReadTimeoutOf(const TConfigJson& Config) {
  if (Config.ReadTimeout <= 0) return kDefaultReadTimeout;
  return std::chrono::seconds(Config.ReadTimeout);
}

}  // namespace

void THTTPServerThread::Execute() {
  {
    std::lock_guard<std::mutex> lock(FServerMutex);
    FServer = std::make_shared<TTeskServer>();
  }
  if (!ReadSystemConfig()) {
    ReleaseServer();
    FSendShutdown();
    return;
  }
  FServer->OpenDatabases();
  FServer->LoadRoutes();
  FServer->SetBaseDir(FServer->Config.PublicPath);
  FServer->SetPort(FServer->Config.Port);
  FServer->SetReadTimeout(ReadTimeoutOf(FServer->Config));
  FServer->Activate();
}

bool THTTPServerThread::ReadSystemConfig() {
  if (!std::filesystem::exists(CONFIG_FILE)) {
    WriteLog("Error", "Start", "Config does not exists!");
    return false;
  }
  // An unreadable file throws out of the thread without a log line.
  const std::string text = ReadTextFile(CONFIG_FILE);
  try {
    BindJson(text, FServer->Config);
  } catch (const TJsonError& error) {
    WriteLog("Error", "Start", std::string("Error while loading config: ") + error.what());
    return false;
  }
  return true;
}

void THTTPServerThread::ReleaseServer() {
  std::lock_guard<std::mutex> lock(FServerMutex);
  FServer.reset();
}

void THTTPServerThread::CloseDatabases() {
  std::lock_guard<std::mutex> lock(FServerMutex);
  if (FServer) FServer->CloseDatabases();
}

void THTTPServerThread::DoTerminate() {
  std::shared_ptr<TTeskServer> server;
  {
    std::lock_guard<std::mutex> lock(FServerMutex);
    server = std::move(FServer);
  }
  // Connection threads still serving keep their own reference, so the
  // object lives until the last of them is done.
  if (server) server->Deactivate();
}

}  // namespace tesk
