#include "service/httpserverthread.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "config/json.h"
#include "util/helputils.h"
#include "util/log.h"

namespace tesk {

namespace {

constexpr std::chrono::seconds kDefaultReadTimeout(30);

std::chrono::milliseconds ReadTimeoutOf(const TConfigJson& config) {
  if (config.ReadTimeout <= 0) return kDefaultReadTimeout;
  return std::chrono::seconds(config.ReadTimeout);
}

constexpr size_t kDefaultMaxThreads = 1024;

size_t MaxThreadsOf(const TConfigJson& config) {
  if (config.MaxThreads <= 0) return kDefaultMaxThreads;
  return static_cast<size_t>(config.MaxThreads);
}

constexpr uint64_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;

uint64_t MaxBodyBytesOf(const TConfigJson& config) {
  if (config.MaxBodySize <= 0) return kDefaultMaxBodyBytes;
  return static_cast<uint64_t>(config.MaxBodySize);
}

// Raises the soft limit on open descriptors to the hard one and returns the
// limit in force. Every connection in progress holds a descriptor, and the
// soft limit a service starts with (1024 in a shell, and under systemd unless
// its unit sets LimitNOFILE) is reached at a few hundred concurrent clients.
rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace

void THTTPServerThread::Execute() {
  WriteLog("Info", "Start", "Open files limit: " + std::to_string(RaiseDescriptorLimit()));
  {
    std::lock_guard<std::mutex> lock(serverMutex_);
    server_ = std::make_shared<TTeskServer>();
  }
  if (!ReadSystemConfig()) {
    ReleaseServer();
    sendShutdown_();
    return;
  }
  server_->OpenDatabases();
  // Views are looked for in the public directory when the routes compile.
  server_->SetBaseDir(server_->Config.PublicPath);
  server_->LoadRoutes();
  server_->SetPort(server_->Config.Port);
  server_->SetReadTimeout(ReadTimeoutOf(server_->Config));
  server_->SetKeepAlive(server_->Config.KeepAlive);
  server_->SetMaxThreads(MaxThreadsOf(server_->Config));
  server_->SetMaxBodyBytes(MaxBodyBytesOf(server_->Config));
  server_->SetUpOperations();
  {
    std::lock_guard<std::mutex> lock(serverMutex_);
    configured_ = true;
  }
  // A Terminate from here on finds the server configured and deactivates it;
  // one that came before is seen here.
  if (Terminated()) return;
  Serve();
}

void THTTPServerThread::Serve() {
  try {
    server_->Activate();
  } catch (const std::exception& error) {
    const auto* systemError = dynamic_cast<const std::system_error*>(&error);
    // A supervisor restarts a service that fails, never one that runs on
    // with nothing listening.
    WriteLog("Error", "Start",
             "Cannot listen on port " + std::to_string(server_->Config.Port) + ": " +
                 (systemError ? systemError->code().message() : std::string(error.what())));
    failListen_();
  }
}

bool THTTPServerThread::ReadSystemConfig() {
  if (!std::filesystem::exists(configPath_)) {
    WriteLog("Error", "Start", "Config does not exists!");
    return false;
  }
  // An unreadable file throws out of the thread without a log line.
  const std::string text = ReadTextFile(configPath_);
  try {
    BindJson(text, server_->Config);
  } catch (const TJsonError& error) {
    // The file holds the reload secret and the database password.
    WriteLog("Error", "Start", "Error while loading config: " + error.MessageHidingToken());
    return false;
  }
  return true;
}

void THTTPServerThread::ReleaseServer() {
  std::lock_guard<std::mutex> lock(serverMutex_);
  server_.reset();
}

std::shared_ptr<TTeskServer> THTTPServerThread::Server() {
  std::lock_guard<std::mutex> lock(serverMutex_);
  return configured_ ? server_ : nullptr;
}

void THTTPServerThread::CloseDatabases() {
  if (const std::shared_ptr<TTeskServer> server = Server()) server->CloseDatabases();
}

void THTTPServerThread::Reload() {
  const std::shared_ptr<TTeskServer> server = Server();
  if (!server) return;
  try {
    server->Reload();
  } catch (const std::exception& error) {
    TryWriteLog("Error", "Load", std::string("Reload failed: ") + error.what());
  }
}

bool THTTPServerThread::StopServing() {
  const std::shared_ptr<TTeskServer> server = Server();
  if (!server) return true;
  server->Deactivate();
  const auto grace = std::chrono::seconds(std::max<int64_t>(server->Config.ShutdownGrace, 0));
  return server->WaitUntilIdle(std::chrono::steady_clock::now() + grace);
}

void THTTPServerThread::WakeForEnd() {
  if (const std::shared_ptr<TTeskServer> server = Server()) server->Deactivate();
}

void THTTPServerThread::DoTerminate() {
  // The server stays for CloseDatabases at shutdown; connection threads
  // still serving hold their own reference.
  if (const std::shared_ptr<TTeskServer> server = Server()) server->Deactivate();
}

}  // namespace tesk
