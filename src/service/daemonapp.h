// The small service framework the daemon runs under: a service definition
// with its entries, the command-line verbs, one service thread per running
// service with 50 ms idle polling, a shutdown control that any thread can
// send, termination signals turned into that control, and the system log for
// the framework's own failures.
//
// Ownership: TDaemonApplication is a process-wide singleton; it owns the
// service objects it creates. Thread safety: SendShutdown and Terminate may be
// called from any thread; everything else runs on the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tesk {

// A service's event handlers. The framework calls OnCreate on the main thread,
// OnStart on the service thread and OnShutdown on whichever thread sends the
// shutdown control.
class TDaemon {
 public:
  virtual ~TDaemon() = default;
  virtual void OnCreate() {}
  virtual void OnStart(bool& ok) { ok = true; }
  virtual void OnStop(bool& ok) { ok = true; }
  virtual void OnPause(bool& ok) { ok = true; }
  virtual void OnShutdown() {}
};

// One entry of a service definition.
struct TDaemonDef {
  std::string DaemonClassName;
  std::string Name;
  std::string DisplayName;
  std::string Description;
  bool Enabled = true;
  bool AllowStop = true;
  bool AllowPause = true;
  bool LogStatusReport = false;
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
  bool Check = false;         // check the installation instead of running it
  bool NoDb = false;          // with Check: do not reach the database
  bool InitSessions = false;  // create the session table instead of running
};

// Reads the verbs from the arguments (argv[0] excluded): "-x" short options,
// "--word" long options (an "=value" is ignored), "/install" and
// "/uninstall" in any letter case. Option names are case-sensitive.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The help text for the program at programPath, one line each.
std::string HelpText(const std::string& programPath);

// The path of the running executable, symbolic links resolved.
std::string ExecutablePath();

class TDaemonApplication {
 public:
  using TDaemonFactory = std::function<std::unique_ptr<TDaemon>()>;

  static TDaemonApplication& Instance();

  void SetTitle(std::string title) { title_ = std::move(title); }
  void RegisterDaemonMapper(const TDaemonMapper& mapper);
  void RegisterDaemonClass(const std::string& className, TDaemonFactory factory);

  // What the check and init-sessions verbs run; it returns the exit status.
  // Without one, those verbs print the help text.
  using TCheckHandler = std::function<int(const TCommandLine& line)>;
  void SetCheckHandler(TCheckHandler handler) { checkHandler_ = std::move(handler); }

  // Runs the verb the command line names and returns the exit status: 0,
  // or the check handler's status for the check verb.
  int Run(int argc, char** argv);

  // The shutdown control: every running service gets its shutdown handler
  // (once) and its service thread is told to end. With terminateApplication
  // the application is told to end as well.
  void SendShutdown(bool terminateApplication);

  // Tells the application to end; the main thread then exits with status 0.
  void Terminate();

  // Reports a failure of the framework itself to the system log and stdout.
  void LogFrameworkError(const std::string& message);

 private:
  struct TRunningService;

  TDaemonApplication() = default;
  std::vector<std::unique_ptr<TDaemon>> CreateDaemons();
  void InstallOrUninstall();
  void RunServices(bool background);
  bool Detach();
  void StartSignalThread();
  void ServiceThreadBody(TRunningService& service);
  void WaitForTerminate();

  std::string title_;
  std::vector<TDaemonDef> defs_;
  std::vector<std::pair<std::string, TDaemonFactory>> factories_;
  TCheckHandler checkHandler_;

  std::mutex mutex_;  // guards terminated_ and the services_ list
  std::condition_variable terminatedChanged_;
  bool terminated_ = false;
  std::vector<std::unique_ptr<TRunningService>> services_;
};

}  // namespace tesk
