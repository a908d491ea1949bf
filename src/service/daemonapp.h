// The small service framework the daemon runs under: a service definition
// with its entries, the command-line verbs, one service thread per running
// service with 50 ms idle polling, a shutdown control that any thread can
// send, termination signals turned into that control, and the system log for
// the framework's own failures. Before the run returns, every thread it
// started is joined, and each service joins its own (OnExit), within
// kExitJoinBound.
//
// Ownership: TDaemonApplication is a process-wide singleton; it owns the
// service objects it creates. Thread safety: SendShutdown and Terminate may be
// called from any thread; everything else runs on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/workerthread.h"

namespace tesk {

// How long the end of a run waits for the threads to end. A thread still
// running then is left to end with the process.
inline constexpr std::chrono::seconds kExitJoinBound{2};

// A service's event handlers. The framework calls OnCreate on the main thread,
// OnStart on the service thread, OnShutdown on whichever thread sends the
// shutdown control, and OnExit on the main thread once the application is to
// end, whether or not the service started or was shut down.
class TDaemon {
 public:
  virtual ~TDaemon() = default;
  virtual void OnCreate() {}
  virtual void OnStart(bool& ok) { ok = true; }
  virtual void OnShutdown() {}
  // Asked for by SIGHUP; runs on the signal thread.
  virtual void OnReload() {}
  // Tells the threads the service started to end and waits for them until
  // deadline; one still running then is left to the process exit. No other
  // handler runs any more.
  virtual void OnExit(std::chrono::steady_clock::time_point /*deadline*/) {}
};

// One entry of a service definition: the registered class that makes the
// service, and whether it runs.
struct TDaemonDef {
  std::string DaemonClassName;
  bool Enabled = true;
};

// A service definition: the services a program provides.
struct TDaemonMapper {
  std::vector<TDaemonDef> DaemonDefs;
};

// What the command line asks for.
struct TCommandLine {
  bool Install = false;
  bool Uninstall = false;
  bool Run = false;
  bool Background = false;
  bool Help = false;
  bool Check = false;    // check the installation instead of running it
  bool NoDb = false;     // with Check: do not reach the database
  bool OpenApi = false;  // print the API description of the route files
  bool InitSessions = false;  // create the session table instead of running
  // "--config FILE" or "--config=FILE": the configuration file to read
  // instead of the default one, made absolute; empty when not given.
  std::string ConfigPath;
};

// Reads the verbs from the arguments (argv[0] excluded): "-x" short options,
// "--word" long options (an "=value" is ignored, but for --config, whose
// value may also be the next argument), "/install" and "/uninstall" in any
// letter case. Option names are case-sensitive.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// path made absolute against the working directory (which the background
// verb leaves for "/") and normalised; path itself when that fails.
std::string AbsolutePath(const std::string& path);

// The help text for the program at programPath, one line each.
std::string HelpText(const std::string& programPath);

// The path of the running executable, symbolic links resolved.
std::string ExecutablePath();

class TDaemonApplication {
 public:
  using TDaemonFactory = std::function<std::unique_ptr<TDaemon>()>;

  static TDaemonApplication& Instance();

  void RegisterDaemonMapper(const TDaemonMapper& mapper);
  void RegisterDaemonClass(const std::string& className, TDaemonFactory factory);

  // What the check, openapi and init-sessions verbs run; it returns the
  // exit status.
  // Without one, those verbs print the help text.
  using TCheckHandler = std::function<int(const TCommandLine& line)>;
  void SetCheckHandler(TCheckHandler handler) { checkHandler_ = std::move(handler); }

  // Runs the verb the command line names and returns the exit status: 0,
  // the check handler's status for the check and openapi verbs, or the
  // status a service ended the run with (Fail).
  int Run(int argc, char** argv);

  // The command line Run was given.
  const TCommandLine& CommandLine() const { return commandLine_; }

  // The shutdown control: every running service gets its shutdown handler
  // (once) and its service thread is told to end. With terminateApplication
  // the application is told to end as well.
  void SendShutdown(bool terminateApplication);

  // Tells the application to end; the main thread then exits with status 0.
  void Terminate();

  // Ends the application after a failure that leaves it nothing to do: the
  // shutdown control, then the main thread exits with status (not 0).
  void Fail(int status);

  // Reports a failure of the framework itself to the system log and stdout.
  void LogFrameworkError(const std::string& message);

 private:
  struct TRunningService;
  class TSignalThread;

  TDaemonApplication() = default;
  std::vector<std::unique_ptr<TDaemon>> CreateDaemons();
  void InstallOrUninstall();
  void RunServices(bool background);
  bool Detach();
  void StartSignalThread();
  void SendReload();
  // The services started so far.
  std::vector<TRunningService*> Services();
  void ServiceThreadBody(TRunningService& service);
  void WaitForTerminate();
  // Ends the signal thread, then each service's threads (OnExit).
  void JoinThreads();

  std::vector<TDaemonDef> defs_;
  std::vector<std::pair<std::string, TDaemonFactory>> factories_;
  TCheckHandler checkHandler_;
  TCommandLine commandLine_;
  std::atomic<int> exitStatus_{0};

  std::mutex mutex_;  // guards terminated_ and the services_ list
  std::condition_variable terminatedChanged_;
  bool terminated_ = false;
  std::vector<std::unique_ptr<TRunningService>> services_;
  std::unique_ptr<TWorkerThread> signalThread_;  // main thread only
};

}  // namespace tesk
