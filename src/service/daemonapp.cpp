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

namespace tesk {

namespace {

constexpr auto kIdlePollInterval = std::chrono::milliseconds(50);

std::string Lowercase(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Text;
}

// The verb flag of TCommandLine that an option name sets, or nullptr.
bool* VerbFlag(TCommandLine& Line, const std::string& LongName) {
  struct TVerb {
    const char* Name;
    bool TCommandLine::*Flag;
  };
  static constexpr TVerb kVerbs[] = {
      {"install", &TCommandLine::Install}, {"uninstall", &TCommandLine::Uninstall},
      {"run", &TCommandLine::Run},         {"background", &TCommandLine::Background},
      {"help", &TCommandLine::Help},       {"check", &TCommandLine::Check},
      {"no-db", &TCommandLine::NoDb},
  };
  for (const TVerb& verb : kVerbs) {
    if (LongName == verb.Name) return &(Line.*verb.Flag);
  }
  return nullptr;
}

std::string LongNameOfShort(char Letter) {
  switch (Letter) {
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

std::string OptionLongName(const std::string& Arg) {
  if (Arg.rfind("--", 0) == 0) return Arg.substr(2, Arg.find('=') - 2);
  if (Arg.size() == 2 && Arg[0] == '-') return LongNameOfShort(Arg[1]);
  if (Arg.size() > 1 && Arg[0] == '/') {
    std::string word = Lowercase(Arg.substr(1));
    if (word == "install" || word == "uninstall") return word;
  }
  return "";
}

// Sets a standard descriptor to /dev/null.
void NullDescriptor(int Fd, int Flags) {
  int null_fd = ::open("/dev/null", Flags);
  if (null_fd < 0) {
    ::close(Fd);
    return;
  }
  if (null_fd != Fd) {
    ::dup2(null_fd, Fd);
    ::close(null_fd);
  }
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& Args) {
  TCommandLine line;
  for (const std::string& arg : Args) {
    if (bool* flag = VerbFlag(line, OptionLongName(arg))) *flag = true;
  }
  return line;
}

std::string HelpText(const std::string& ProgramPath) {
  return "Usage: " + ProgramPath + " [command]\n" +
         "Where command is one of the following:\n"
         "  -i --install   To install the program as a service\n"
         "  -u --uninstall To uninstall the service\n"
         "  -r --run       To run the service\n"
         "  -c --check     To check the configuration and the route files\n"
         "     --no-db     with --check: do not connect to the database\n";
}

std::string ExecutablePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

struct TDaemonApplication::TRunningService {
  std::unique_ptr<TDaemon> Daemon;
  std::thread Thread;
  std::atomic<bool> Running{true};  // started and not yet shut down
  std::atomic<bool> EndRequested{false};
};

TDaemonApplication& TDaemonApplication::Instance() {
  static TDaemonApplication application;
  return application;
}

void TDaemonApplication::RegisterDaemonMapper(const TDaemonMapper& Mapper) {
  for (const TDaemonDef& def : Mapper.DaemonDefs) FDefs.push_back(def);
}

void TDaemonApplication::RegisterDaemonClass(const std::string& ClassName, TDaemonFactory Factory) {
  FFactories.emplace_back(ClassName, std::move(Factory));
}

int TDaemonApplication::Run(int argc, char** argv) {
  TCommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  int status = 0;
  try {
    if (line.Install || line.Uninstall) {
      InstallOrUninstall();
    } else if (line.Run) {
      RunServices(line.Background);
    } else if (line.Check && FCheckHandler) {
      status = FCheckHandler(line);
    } else {
      std::fputs(HelpText(ExecutablePath()).c_str(), stdout);
    }
  } catch (const std::exception& error) {
    LogFrameworkError(error.what());
  }
  std::fflush(stdout);
  return status;
}

std::vector<std::unique_ptr<TDaemon>> TDaemonApplication::CreateDaemons() {
  std::vector<std::unique_ptr<TDaemon>> daemons;
  for (const TDaemonDef& def : FDefs) {
    if (!def.Enabled) continue;
    for (const auto& [class_name, factory] : FFactories) {
      if (class_name != def.DaemonClassName) continue;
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

void TDaemonApplication::RunServices(bool Background) {
  if (Background && !Detach()) return;
  StartSignalThread();
  for (std::unique_ptr<TDaemon>& daemon : CreateDaemons()) {
    auto service = std::make_unique<TRunningService>();
    service->Daemon = std::move(daemon);
    std::lock_guard<std::mutex> lock(FMutex);
    FServices.push_back(std::move(service));
  }
  for (auto& service : FServices) {
    service->Thread = std::thread([this, &service = *service] { ServiceThreadBody(service); });
  }
  for (auto& service : FServices) service->Thread.join();
  WaitForTerminate();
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
  sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([this, signals] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&signals, &signal_number) == 0) SendShutdown(true);
    }
  }).detach();
}

void TDaemonApplication::ServiceThreadBody(TRunningService& Service) {
  bool ok = true;
  try {
    Service.Daemon->OnStart(ok);
  } catch (...) {
    // A failed start leaves the process up without a running service.
    Service.Running.store(false);
    return;
  }
  if (!ok) {
    Service.Running.store(false);
    Terminate();
    return;
  }
  while (!Service.EndRequested.load()) std::this_thread::sleep_for(kIdlePollInterval);
}

void TDaemonApplication::SendShutdown(bool TerminateApplication) {
  std::vector<TRunningService*> services;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    for (auto& service : FServices) services.push_back(service.get());
  }
  for (TRunningService* service : services) {
    bool running = true;
    if (!service->Running.compare_exchange_strong(running, false)) continue;
    try {
      service->Daemon->OnShutdown();
    } catch (const std::exception& error) {
      LogFrameworkError(error.what());
    }
    service->EndRequested.store(true);
  }
  if (TerminateApplication) Terminate();
}

void TDaemonApplication::Terminate() {
  std::lock_guard<std::mutex> lock(FMutex);
  FTerminated = true;
  FTerminatedChanged.notify_all();
}

void TDaemonApplication::WaitForTerminate() {
  std::unique_lock<std::mutex> lock(FMutex);
  FTerminatedChanged.wait(lock, [this] { return FTerminated; });
}

void TDaemonApplication::LogFrameworkError(const std::string& Message) {
  std::string identity = std::filesystem::path(ExecutablePath()).stem().string();
  ::openlog(identity.c_str(), 0, LOG_USER);
  ::syslog(LOG_ERR, "[%s] %s", "Error", Message.c_str());
  ::closelog();
  std::printf("%s\n", Message.c_str());
  std::fflush(stdout);
}

}  // namespace tesk
