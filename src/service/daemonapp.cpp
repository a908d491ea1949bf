/*
 * Parses the command line into verbs and runs the one asked for. For the run verb it may detach
 * into the background, blocks the service signals and starts a signal thread, builds the enabled
 * services from the registered factories, and gives each its own thread that polls until told to
 * end. The main thread joins those threads, waits for Terminate, then ends the signal thread and
 * calls each service's OnExit against one shared deadline. mutex_ guards the service list and
 * terminated_, while per-service atomics pass the shutdown between the signal thread, the service
 * threads and Fail.
 */
#include "service/daemonapp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace tesk {

namespace {

// A service thread notices EndRequested at most about 50 ms after SendShutdown sets it.
constexpr auto kIdlePollInterval = std::chrono::milliseconds(50);

std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The verb flag of TCommandLine that an option name sets, or nullptr.
bool* VerbFlag(TCommandLine& line, const std::string& longName) {
  struct TVerb {
    const char* Name;
    bool TCommandLine::*Flag;
  };
  // Member pointers let one table set any flag of the given line; a name found nowhere, including
  // the empty name, yields nullptr and is ignored.
  static constexpr TVerb kVerbs[] = {
      {"install", &TCommandLine::Install}, {"uninstall", &TCommandLine::Uninstall},
      {"run", &TCommandLine::Run},         {"background", &TCommandLine::Background},
      {"help", &TCommandLine::Help},       {"check", &TCommandLine::Check},
      {"no-db", &TCommandLine::NoDb},      {"openapi", &TCommandLine::OpenApi},
      {"init-sessions", &TCommandLine::InitSessions},
  };
  for (const TVerb& verb : kVerbs) {
    if (longName == verb.Name) return &(line.*verb.Flag);
  }
  return nullptr;
}

// Only these six verbs have a one-letter form; any other letter gives the empty name, which
// VerbFlag matches to nothing.
std::string LongNameOfShort(char letter) {
  switch (letter) {
    case 'i':
      return "install";
    case 'u':
      return "uninstall";
    case 'r':
      return "run";
    case 'b':
      return "background";
    case 'h':
      return "help";
    case 'c':
      return "check";
    default:
      return "";
  }
}

std::string OptionLongName(const std::string& arg) {
  // "--config=x": find gives 8, so substr(2, 6) is "config". Without '=', find gives npos and the
  // huge count takes the rest, so "--run" gives "run".
  if (arg.rfind("--", 0) == 0) return arg.substr(2, arg.find('=') - 2);
  if (arg.size() == 2 && arg[0] == '-') return LongNameOfShort(arg[1]);
  // The slash form accepts only install and uninstall, in any letter case; "/run" gives the empty
  // name.
  if (arg.size() > 1 && arg[0] == '/') {
    std::string word = Lowercase(arg.substr(1));
    if (word == "install" || word == "uninstall") return word;
  }
  return "";
}

// Sets a standard descriptor to /dev/null.
void NullDescriptor(int fd, int flags) {
  // open returns the lowest free descriptor, so when fd was already closed nullFd equals fd and
  // needs no dup2.
  int nullFd = ::open("/dev/null", flags);
  if (nullFd < 0) {
    ::close(fd);
    return;
  }
  if (nullFd != fd) {
    ::dup2(nullFd, fd);
    ::close(nullFd);
  }
}

// The signals the signal thread takes: the termination signals and SIGHUP.
sigset_t ServiceSignals() {
  // SIGHUP becomes the reload; the other three become the shutdown.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

// Waits for the service signals and turns them into the reload and the
// shutdown control. Terminate wakes it with a signal it waits for.
class TDaemonApplication::TSignalThread : public TWorkerThread {
 public:
  TSignalThread(TDaemonApplication& application, const sigset_t& signals)
      : application_(application), signals_(signals) {}
  ~TSignalThread() override { Join(); }

 protected:
  void Execute() override {
    while (!Terminated()) {
      int signalNumber = 0;
      // A failed wait, or the signal that Terminate sends, goes back to the loop test instead of
      // reaching a handler.
      if (sigwait(&signals_, &signalNumber) != 0 || Terminated()) continue;
      if (signalNumber == SIGHUP) {
        application_.SendReload();
      } else {
        application_.SendShutdown(true);
      }
    }
  }
  // sigwait returns only when a signal arrives, so ending the thread requires sending it one of
  // its own signals.
  void WakeForEnd() override { SendSignal(SIGTERM); }

 private:
  TDaemonApplication& application_;
  const sigset_t signals_;
};

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // lexically_normal drops "." and "..": "a/../b.json" in /etc becomes "/etc/b.json".
  return error ? path : absolute.lexically_normal().string();
}

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  constexpr std::string_view kConfigOption = "--config";
  TCommandLine line;
  // A later --config overrides an earlier one. A bare "--config" as the last argument becomes the
  // name "config", which sets no flag.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == kConfigOption && i + 1 < args.size()) {
      line.ConfigPath = AbsolutePath(args[++i]);
    } else if (arg.starts_with(std::string(kConfigOption) + '=')) {
      line.ConfigPath = AbsolutePath(arg.substr(kConfigOption.size() + 1));
    } else if (bool* flag = VerbFlag(line, OptionLongName(arg))) {
      *flag = true;
    }
  }
  return line;
}

std::string HelpText(const std::string& programPath) {
  return "Usage: " + programPath + " [command]\n" +
         "Where command is one of the following:\n"
         "  -i --install   To install the program as a service\n"
         "  -u --uninstall To uninstall the service\n"
         "  -r --run       To run the service\n"
         "  -c --check     To check the configuration and the route files\n"
         "     --no-db     with --check: do not connect to the database\n"
         "     --openapi   To print the OpenAPI description of the route files\n"
         "     --config FILE  with --run, --check or --openapi: read FILE instead of the "
         "default configuration (also TESK_CONFIG)\n"

         "     --init-sessions To create the session table in the database\n";
}

std::string ExecutablePath() {
  std::error_code error;
  // /proc/self/exe is Linux-specific; on error the empty path leaves the usage line with no
  // program name.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

struct TDaemonApplication::TRunningService {
  std::unique_ptr<TDaemon> Daemon;
  std::thread Thread;
  // Cleared by the shutdown control or a failed start, so reload and shutdown skip the service.
  std::atomic<bool> Running{true};  // started and not yet shut down
  // Set only after OnShutdown returns; ends the service thread's idle loop.
  std::atomic<bool> EndRequested{false};
};

TDaemonApplication& TDaemonApplication::Instance() {
  static TDaemonApplication application;
  return application;
}

void TDaemonApplication::RegisterDaemonMapper(const TDaemonMapper& mapper) {
  for (const TDaemonDef& def : mapper.DaemonDefs) defs_.push_back(def);
}

void TDaemonApplication::RegisterDaemonClass(const std::string& className, TDaemonFactory factory) {
  // Duplicate class names are kept, and CreateDaemons then calls every matching factory.
  factories_.emplace_back(className, std::move(factory));
}

int TDaemonApplication::Run(int argc, char** argv) {
  commandLine_ = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  const TCommandLine& line = commandLine_;
  int status = 0;
  try {
    if (line.Install || line.Uninstall) {
      InstallOrUninstall();
    } else if (line.Run) {
      // RunServices returns only after the services have ended, so any status stored by Fail is
      // already set here.
      RunServices(line.Background);
      status = exitStatus_.load();
    } else if ((line.Check || line.OpenApi || line.InitSessions) && checkHandler_) {
      status = checkHandler_(line);
    } else {
      std::fputs(HelpText(ExecutablePath()).c_str(), stdout);
    }
  } catch (const std::exception& error) {
    // The status stays what it was when the exception was thrown.
    LogFrameworkError(error.what());
  }
  std::fflush(stdout);
  return status;
}

std::vector<std::unique_ptr<TDaemon>> TDaemonApplication::CreateDaemons() {
  std::vector<std::unique_ptr<TDaemon>> daemons;
  for (const TDaemonDef& def : defs_) {
    if (!def.Enabled) continue;
    for (const auto& [class_name, factory] : factories_) {
      if (class_name != def.DaemonClassName) continue;
      // OnCreate runs at once; a throw from it or from the factory leaves CreateDaemons and is
      // logged by Run.
      daemons.push_back(factory());
      daemons.back()->OnCreate();
    }
  }
  return daemons;
}

void TDaemonApplication::InstallOrUninstall() {
  // Nothing is registered with the system: the services are created and
  // released again.
  CreateDaemons();
}

void TDaemonApplication::RunServices(bool background) {
  // Only the child returns from Detach; on fork failure nothing runs.
  if (background && !Detach()) return;
  StartSignalThread();
  for (std::unique_ptr<TDaemon>& daemon : CreateDaemons()) {
    auto service = std::make_unique<TRunningService>();
    service->Daemon = std::move(daemon);
    // The signal thread is already running and may call Services while this list grows.
    std::lock_guard<std::mutex> lock(mutex_);
    services_.push_back(std::move(service));
  }
  for (auto& service : services_) {
    // Each unique_ptr keeps its object's address fixed, so the lambda's reference stays valid.
    service->Thread = std::thread([this, &service = *service] { ServiceThreadBody(service); });
  }
  for (auto& service : services_) service->Thread.join();
  WaitForTerminate();
  JoinThreads();
}

void TDaemonApplication::JoinThreads() {
  // One deadline for the signal thread and every OnExit keeps the whole wait within
  // kExitJoinBound.
  const auto deadline = std::chrono::steady_clock::now() + kExitJoinBound;
  // First, so that no handler runs on it while the services end theirs.
  signalThread_->Terminate();
  if (!signalThread_->JoinUntil(deadline)) {
    LogFrameworkError("The signal thread did not end in time; it ends with the process.");
  }
  // OnExit reaches every service, whether it started or not.
  for (const auto& service : services_) service->Daemon->OnExit(deadline);
}

bool TDaemonApplication::Detach() {
  pid_t pid = ::fork();
  if (pid < 0) {
    LogFrameworkError("Failed to fork daemon process.");
    return false;
  }
  if (pid > 0) {
    std::fflush(stdout);
    ::_exit(0);
  }
  ::setsid();
  if (::chdir("/") != 0) {
    // The working directory only matters for relative paths; go on.
  }
  ::umask(0);
  // The standard descriptors point at /dev/null rather than staying closed,
  // so that a later open() can never be handed descriptor 0, 1 or 2 and
  // receive bytes meant for standard output.
  NullDescriptor(STDIN_FILENO, O_RDONLY);
  NullDescriptor(STDOUT_FILENO, O_WRONLY);
  NullDescriptor(STDERR_FILENO, O_WRONLY);
  return true;
}

void TDaemonApplication::StartSignalThread() {
  // Blocked here, before any other thread exists, so that every thread
  // inherits the mask and only the signal thread ever receives them.
  sigset_t signals = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signalThread_ = std::make_unique<TSignalThread>(*this, signals);
  signalThread_->Start();
}

std::vector<TDaemonApplication::TRunningService*> TDaemonApplication::Services() {
  // A snapshot taken under the lock lets handlers run without holding mutex_; the objects stay
  // alive because the list is only appended to while the run lasts.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TRunningService*> services;
  for (auto& service : services_) services.push_back(service.get());
  return services;
}

void TDaemonApplication::SendReload() {
  const std::vector<TRunningService*> services = Services();
  for (TRunningService* service : services) {
    if (!service->Running.load()) continue;
    try {
      service->Daemon->OnReload();
    } catch (const std::exception& error) {
      LogFrameworkError(error.what());
    }
  }
}

void TDaemonApplication::ServiceThreadBody(TRunningService& service) {
  bool ok = true;
  try {
    // ok starts true, so a handler that never touches it counts as started.
    service.Daemon->OnStart(ok);
  } catch (...) {
    // A failed start leaves the process up without a running service.
    service.Running.store(false);
    return;
  }
  if (!ok) {
    service.Running.store(false);
    // A service that reports a failed start ends the whole application.
    Terminate();
    return;
  }
  while (!service.EndRequested.load()) std::this_thread::sleep_for(kIdlePollInterval);
}

void TDaemonApplication::SendShutdown(bool terminateApplication) {
  const std::vector<TRunningService*> services = Services();
  for (TRunningService* service : services) {
    bool running = true;
    // The exchange lets exactly one caller win for each service, so OnShutdown runs at most once
    // even when a signal and Fail race.
    if (!service->Running.compare_exchange_strong(running, false)) continue;
    try {
      service->Daemon->OnShutdown();
    } catch (const std::exception& error) {
      LogFrameworkError(error.what());
    }
    service->EndRequested.store(true);
  }
  if (terminateApplication) Terminate();
}

void TDaemonApplication::Fail(int status) {
  // Stored before the shutdown so that Run's later load sees it.
  exitStatus_.store(status);
  SendShutdown(true);
}

void TDaemonApplication::Terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  terminated_ = true;
  terminatedChanged_.notify_all();
}

void TDaemonApplication::WaitForTerminate() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also covers a Terminate that came before this wait began.
  terminatedChanged_.wait(lock, [this] { return terminated_; });
}

void TDaemonApplication::LogFrameworkError(const std::string& message) {
  // The log identity is the executable's file name without extension; the log is opened and closed
  // for each message.
  std::string identity = std::filesystem::path(ExecutablePath()).stem().string();
  ::openlog(identity.c_str(), 0, LOG_USER);
  ::syslog(LOG_ERR, "[%s] %s", "Error", message.c_str());
  ::closelog();
  std::printf("%s\n", message.c_str());
  std::fflush(stdout);
}

}  // namespace tesk
