/*
 * Checks an installation and builds a TCheckReport, and also reads route files for ReadRouteFiles.
 * TChecker::Run loads the system and program configurations, collects their secrets, and compiles
 * the route files with their cross-file diagnostics. It then checks each file inside InFile, which
 * records the file, gathers that file's problems and sorts them by place. Every problem passes
 * through Report, which masks the collected secrets. The system configuration is checked before
 * the routes, because CheckDatabase opens the connection that CheckStatement later uses to prepare
 * each route's sql. ReadRouteFiles reuses LoadDocument and CompileRouteFiles without any checks or
 * database.
 */
#include "server/routecheck.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "config/configjson.h"
#include "config/json.h"
#include "config/routejson.h"
#include "db/connection.h"
#include "http/crosssite.h"
#include "routes/routetable.h"
#include "server/accesslog.h"
#include "server/sessionstore.h"
#include "server/teskserver.h"
#include "util/appendfile.h"
#include "util/fileio.h"
#include "util/helputils.h"
#include "util/textutil.h"

namespace tesk {

namespace {

bool Contains(const std::vector<std::string_view>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The error code is swallowed, so a missing or unreadable path counts as "not a directory" and
// never throws.
bool IsDirectory(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

// ---------------------------------------------------------------------------
// Reading the files.

// A file read and bound, or why it could not be.
struct TDocument {
  std::string Path;
  std::optional<TJsonValue> Root;  // set when the file was read and bound
  std::string Error;               // otherwise: what to report
};

// Fills target through its Bind method. Root is set only after parsing and binding both succeed,
// so a bind failure leaves Root empty even though target may already hold some fields. A missing
// file gets the caller's missing text as its Error.
template <typename T>
TDocument LoadDocument(const std::string& path, T& target, bool holdsSecrets,
                       const std::string& missing) {
  TDocument document{path, std::nullopt, ""};
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) {
    document.Error = missing;
    return document;
  }
  try {
    TJsonValue root = ParseJson(ReadTextFile(path));
    BindJsonDocument(root, T::ClassName, [&target](TJsonBinder& binder) { target.Bind(binder); });
    document.Root = std::move(root);
  } catch (const TJsonError& error) {
    // For a configuration with secrets, the document error's token text is hidden, because the
    // token could be the secret itself.
    document.Error = holdsSecrets ? error.MessageHidingToken() : error.what();
  } catch (const std::exception& error) {
    document.Error = error.what();
  }
  return document;
}

// Route files are reported in path order.
void SortByPath(std::vector<TRouteFile>& files) {
  std::sort(files.begin(), files.end(),
            [](const TRouteFile& a, const TRouteFile& b) { return a.Path < b.Path; });
}

// ---------------------------------------------------------------------------

class TChecker {
 public:
  // options_ is kept by reference, so the options must outlive the checker; CheckInstallation
  // keeps it alive only for its one Run.
  explicit TChecker(const TCheckOptions& options) : options_(options) {}

  TCheckReport Run() {
    systemFile_ = LoadDocument(options_.SystemConfigPath, system_, true,
                               "file not found; Tesk cannot serve without it");
    programFile_ = LoadDocument(options_.ProgramConfigPath, program_, true,
                                "file not found; the session sweeper does not run");
    // The secrets are read from the bound configurations, so they exist only after both loads. A
    // file that failed to bind adds whatever values its fields hold, possibly empty ones, which
    // Report skips.
    for (const TConfigJson* config : {&system_, &program_}) {
      secrets_.push_back(config->Secret);
      secrets_.push_back(config->DB.password);
    }
    // Without a route directory the service would read the root directory;
    // that is reported, not checked.
    if (systemFile_.Root && !system_.RoutePath.empty()) {
      // Routes are compiled before any check runs, because CheckDatabase asks AnyStatement and
      // CheckAnsweredPath compares route urls. The cross-file diagnostics are taken before the
      // sort; they are matched later by path, not by position.
      routes_ = CompileRouteFiles(system_.RoutePath, BaseDir());
      crossFile_ = CrossFileDiagnostics(routes_);
      SortByPath(routes_);
    }
    InFile(systemFile_, [this](const TJsonValue& root) { CheckSystemConfig(root); });
    // One file may serve both (a configuration file of the user's choice).
    if (options_.ProgramConfigPath != options_.SystemConfigPath) {
      InFile(programFile_, [this](const TJsonValue& root) { CheckProgramConfig(root); });
    }
    for (const TRouteFile& file : routes_) {
      // A route file's root is its Document only when it compiled; otherwise its Error becomes its
      // one problem.
      InFile(file.Path, file.Compiled ? &*file.Document : nullptr, file.Error,
             [&](const TJsonValue&) { CheckRoute(file); });
    }
    return std::move(report_);
  }

 private:
  // Reports the problems of one file, in the order of their places.
  template <typename TCheck>
  void InFile(const TDocument& document, TCheck check) {
    InFile(document.Path, document.Root ? &*document.Root : nullptr, document.Error, check);
  }

  // root is nullptr for a file that could not be read or bound, for error.
  template <typename TCheck>
  void InFile(const std::string& path, const TJsonValue* root, const std::string& error,
              TCheck check) {
    // The file is listed even when it has no problems, so Text can print "ok" for it. first marks
    // where this file's problems begin, so only they are sorted and earlier files keep their
    // order.
    report_.Files.push_back(path);
    file_ = path;
    const size_t first = report_.Problems.size();
    if (root != nullptr) {
      check(*root);
    } else {
      Report(nullptr, error);
    }
    SortByPlace(report_.Problems, first);
  }

  void Report(const TJsonValue* at, std::string message) {
    Report(DiagnosticAt(file_, at, std::move(message)));
  }

  // Each non-empty secret becomes "***" in the message. This applies to route and cross-file
  // diagnostics as well as to configuration problems.
  void Report(TDiagnostic problem) {
    for (const std::string& secret : secrets_) {
      if (!secret.empty()) problem.Message = ReplacedAll(problem.Message, secret, "***");
    }
    report_.Problems.push_back(std::move(problem));
  }

  // -------------------------------------------------------------------------
  // Configuration files.

  void CheckSystemConfig(const TJsonValue& root) {
    const TConfigJson& config = system_;
    if (config.Port == 0) {
      Report(MemberOf(&root, "Port"), "Port is 0: set the TCP port to listen on");
    }
    if (config.RoutePath.empty()) {
      Report(nullptr, "RoutePath is not set");
    } else if (!IsDirectory(config.RoutePath)) {
      Report(MemberOf(&root, "RoutePath"),
             "RoutePath " + Quoted(config.RoutePath) + " is not a directory");
    }
    if (!config.PublicPath.empty() && !IsDirectory(config.PublicPath)) {
      Report(MemberOf(&root, "PublicPath"),
             "PublicPath " + Quoted(config.PublicPath) + " is not a directory");
    }
    // File404 is looked up under BaseDir, meaning relative to PublicPath, not to the working
    // directory.
    if (!config.File404.empty() && !IsRegularFile(BaseDir() + config.File404)) {
      Report(MemberOf(&root, "File404"),
             "File404 " + Quoted(config.File404) + " is not a file in PublicPath");
    }
    CheckSessionSettings(root);
    CheckDatabase(root);
    CheckBrowserSafety(root);
    CheckOperationsSettings(root);
  }

  void CheckBrowserSafety(const TJsonValue& root) {
    const std::string& writes = system_.CrossSiteWrites;
    // An empty CrossSiteWrites is accepted; only another non-empty word is reported.
    if (!writes.empty() && writes != kCrossSiteAllow && writes != kCrossSiteRefuse) {
      Report(MemberOf(&root, "CrossSiteWrites"),
             "CrossSiteWrites " + Quoted(writes) +
                 " is not \"allow\" or \"refuse\"; cross-site writes are refused");
    }
    for (const std::string& origin : system_.AllowedOrigins) {
      if (NormalOrigin(origin).empty()) {
        Report(MemberOf(&root, "AllowedOrigins"),
               "AllowedOrigins entry " + Quoted(origin) +
                   " is not an origin such as \"https://shop.example\"; it never matches");
      }
    }
    // Lowercasing makes "SameSite=None; Secure" match in any letter case. The test looks for
    // substrings, so "secure" anywhere in the attributes counts.
    const std::string attributes = ToLowerAscii(system_.SessionCookieAttributes);
    if (attributes.find("samesite=none") != std::string::npos &&
        attributes.find("secure") == std::string::npos) {
      Report(MemberOf(&root, "SessionCookieAttributes"),
             "SessionCookieAttributes has SameSite=None without Secure; browsers drop the "
             "session cookie");
    }
  }

  // A text member of the system configuration.
  struct TTextSetting {
    const char* Name;
    // A member pointer lets one loop read different fields, as in system_.*setting.Field.
    std::string TConfigJson::*Field;
  };

  // The production settings: the answered paths, the log files and the
  // trusted proxies.
  void CheckOperationsSettings(const TJsonValue& root) {
    // Maps each answered path to the name of its first holder. It is seeded with the reload path,
    // so a health, ready or metrics path equal to it is reported too.
    std::map<std::string, const char*> taken{{TTeskServer::kReloadPath, "the reload URL"}};
    static constexpr TTextSetting kAnsweredPaths[] = {
        {"HealthPath", &TConfigJson::HealthPath},
        {"ReadyPath", &TConfigJson::ReadyPath},
        {"MetricsPath", &TConfigJson::MetricsPath},
    };
    static constexpr TTextSetting kLogFiles[] = {
        {"AccessLog", &TConfigJson::AccessLog},
        {"LogFile", &TConfigJson::LogFile},
    };
    for (const TTextSetting& setting : kAnsweredPaths) CheckAnsweredPath(root, setting, taken);
    for (const TTextSetting& setting : kLogFiles) CheckLogFile(root, setting);
    for (const std::string& address : SplitAddressList(system_.TrustedProxies)) {
      in_addr parsed{};
      if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        Report(MemberOf(&root, "TrustedProxies"),
               "TrustedProxies: " + Quoted(address) + " is not an IPv4 address");
      }
    }
  }

  // A health, readiness or metrics path: it must begin with "/", and it
  // hides any route or other path with the same URL.
  void CheckAnsweredPath(const TJsonValue& root, const TTextSetting& setting,
                         std::map<std::string, const char*>& taken) {
    const std::string& path = system_.*setting.Field;
    const char* name = setting.Name;
    // An empty path is not answered at all, so nothing about it is checked.
    if (path.empty()) return;
    const TJsonValue* at = MemberOf(&root, name);
    // A path without a leading "/" is still checked for clashes below.
    if (!path.starts_with("/")) {
      Report(at, std::string(name) + " " + Quoted(path) + " does not begin with \"/\"");
    }
    // emplace fails when the path is already taken, and first->second names the earlier holder.
    // For example, ReadyPath "/health" after HealthPath "/health" gives "ReadyPath "/health" is
    // also HealthPath".
    if (auto [first, added] = taken.emplace(path, name); !added) {
      Report(at, std::string(name) + " " + Quoted(path) + " is also " + first->second);
    }
    // Compares with the route url exactly, over compiled files only.
    for (const TRouteFile& file : routes_) {
      if (file.Compiled && file.Compiled->Plan.Definition.url == path) {
        Report(at, std::string(name) + " " + Quoted(path) + " hides the route of " + file.Path);
      }
    }
  }

  void CheckLogFile(const TJsonValue& root, const TTextSetting& setting) {
    const std::string& path = system_.*setting.Field;
    // Standard output is a valid target; of a real path, only being a directory is reported.
    if (path.empty() || path == TAppendFile::kStandardOutput) return;
    if (IsDirectory(path)) {
      Report(MemberOf(&root, setting.Name),
             std::string(setting.Name) + " " + Quoted(path) + " is a directory");
    }
  }

  void CheckSessionSettings(const TJsonValue& root) {
    // The only accepted words are "files" and the one UsesSessionTable recognises. An empty
    // SessionStore is therefore reported too.
    if (system_.SessionStore != "files" && !UsesSessionTable(system_)) {
      Report(MemberOf(&root, "SessionStore"), "SessionStore " + Quoted(system_.SessionStore) +
                                                  " is neither \"files\" nor \"database\"");
    }
    // SessionPath matters only for the file store.
    if (system_.SessionPath.empty() && !UsesSessionTable(system_)) {
      Report(nullptr, "SessionPath is not set: session files would go to the root directory");
    }
    if (system_.SessionName.empty()) {
      Report(nullptr, "SessionName is not set: the session cookie has no name");
    }
    if (system_.SessionLifeTime <= 0) {
      Report(MemberOf(&root, "SessionLifeTime"),
             "SessionLifeTime is not positive: every session expires at once");
    }
  }

  void CheckDatabase(const TJsonValue& root) {
    const TJsonValue* db = MemberOf(&root, "DB");
    const std::string& driver = system_.DB.driver;
    // Without a driver, the only problem is a route that runs statements.
    if (driver.empty()) {
      if (AnyStatement()) Report(db, "DB driver is not set, but routes run statements");
      return;
    }
    if (!Contains(DriverWords(), driver)) {
      Report(FirstOf({MemberOf(db, "driver"), db}),
             "DB driver " + Quoted(driver) + " is not known; known: " + JoinWords(DriverWords()));
      return;
    }
    // With ConnectDatabase false, database_ stays null, so CheckSessionTable is never reached and
    // CheckStatement returns at once.
    if (!options_.ConnectDatabase) return;
    try {
      database_ = OpenConnection(system_.DB);
    } catch (const std::exception& error) {
      Report(db, "DB: cannot connect: " + std::string(error.what()));
      return;
    }
    CheckSessionTable(root);
  }

  void CheckSessionTable(const TJsonValue& root) {
    if (!UsesSessionTable(system_)) return;
    const TJsonValue* table = MemberOf(&root, "SessionTable");
    try {
      // SessionTableExists turns database errors into false. invalid_argument comes from a table
      // name that is not plain, and its message is reported as is.
      if (SessionTableExists(*database_, system_.SessionTable)) return;
      Report(table, "session table " + Quoted(system_.SessionTable) +
                        " is missing: create it with tesk --init-sessions");
    } catch (const std::invalid_argument& error) {
      Report(table, error.what());
    }
  }

  // Files that did not compile are skipped, so their statements do not count.
  bool AnyStatement() const {
    for (const TRouteFile& file : routes_) {
      if (!file.Compiled) continue;
      for (const TMethodPlan& method : file.Compiled->Plan.Methods) {
        if (method.Statement) return true;
      }
    }
    return false;
  }

  void CheckProgramConfig(const TJsonValue& root) {
    // Both session paths are normalised the same way before comparing, so a trailing slash alone
    // makes no difference.
    if (!systemFile_.Root) return;  // nothing to compare with
    const std::string elsewhere = " in " + options_.SystemConfigPath;
    if (WithTrailingSlash(program_.SessionPath, TEmptyPath::IsRoot) !=
        WithTrailingSlash(system_.SessionPath, TEmptyPath::IsRoot)) {
      Report(MemberOf(&root, "SessionPath"),
             "SessionPath " + Quoted(program_.SessionPath) + " differs from " +
                 Quoted(system_.SessionPath) + elsewhere +
                 ": the sweeper deletes sessions in another directory");
    }
    if (program_.SessionLifeTime != system_.SessionLifeTime) {
      Report(MemberOf(&root, "SessionLifeTime"),
             "SessionLifeTime " + std::to_string(program_.SessionLifeTime) + " differs from " +
                 std::to_string(system_.SessionLifeTime) + elsewhere);
    }
  }

  std::string BaseDir() const { return WithTrailingSlash(system_.PublicPath); }

  // -------------------------------------------------------------------------
  // Route files.

  // The route file's diagnostics, those between it and the other files, and
  // whether the database accepts its statements.
  void CheckRoute(const TRouteFile& file) {
    // The file's own diagnostics come first, then the cross-file diagnostics whose File is this
    // path. InFile sorts them all by place afterwards.
    for (const TDiagnostic& diagnostic : file.Compiled->Diagnostics) Report(diagnostic);
    for (const TDiagnostic& diagnostic : crossFile_) {
      if (diagnostic.File == file.Path) Report(diagnostic);
    }
    // Pairs entry i of Definition.Methods() with Plan.Methods[i], so both must list the same verbs
    // in the same order. The verb's member of the document gives the place.
    const auto methods = file.Compiled->Plan.Definition.Methods();
    for (size_t i = 0; i < methods.size(); ++i) {
      CheckStatement(MemberOf(&*file.Document, methods[i].first), methods[i].first,
                     file.Compiled->Plan.Methods[i]);
    }
  }

  // Preparing runs nothing; no transaction is opened, so one rejected
  // statement does not affect the next.
  void CheckStatement(const TJsonValue* object, const char* verb, const TMethodPlan& method) {
    if (!method.Statement || !database_) return;
    try {
      // TPrepare::Now prepares while the query is constructed, so a rejected statement throws
      // here. The query is then discarded without running.
      TDbQuery query(*database_, method.Statement, TDbQuery::TPrepare::Now);
    } catch (const std::exception& error) {
      Report(MemberOf(object, "sql"),
             std::string(verb) + ": sql is rejected by the database: " + error.what());
    }
  }

  const TCheckOptions& options_;
  TCheckReport report_;
  // Set by InFile, and used by Report to place each problem in its file.
  std::string file_;  // the file whose problems are being reported
  std::vector<std::string> secrets_;
  TConfigJson system_;
  TConfigJson program_;
  TDocument systemFile_;
  TDocument programFile_;
  // Sorted in Run, after crossFile_ was computed.
  std::vector<TRouteFile> routes_;           // in path order
  std::vector<TDiagnostic> crossFile_;       // of routes_
  // Null when the check skips the database, the driver is unset or unknown, or the connection
  // fails.
  std::unique_ptr<TDbConnection> database_;  // for preparing statements, when reached
};

}  // namespace

std::string TCheckReport::Text() const {
  std::string text;
  for (const std::string& file : Files) {
    bool any = false;
    for (const TCheckProblem& problem : Problems) {
      if (problem.File != file) continue;
      any = true;
      text += file + ": ";
      if (problem.Line > 0) {
        text +=
            "line " + std::to_string(problem.Line) + ", pos " + std::to_string(problem.Pos) + ": ";
      }
      text += problem.Message + "\n";
    }
    if (!any) text += file + ": ok\n";
  }
  text += std::to_string(Files.size()) + " files checked, ";
  text += Problems.empty()
              ? std::string("no problems")
              : std::to_string(Problems.size()) + (Problems.size() == 1 ? " problem" : " problems");
  return text + "\n";
}

TCheckReport CheckInstallation(const TCheckOptions& options) { return TChecker(options).Run(); }

// Runs no checks and opens no database. Every problem has Line and Pos 0, so Text prints it
// without a place. A configuration error has its token hidden by LoadDocument; route file errors
// are passed on as CompileRouteFiles gave them.
TRouteFiles ReadRouteFiles(const std::string& systemConfigPath) {
  TConfigJson config;
  const TDocument system = LoadDocument(systemConfigPath, config, true, "file not found");
  TRouteFiles result;
  if (!system.Root) {
    result.Problems.push_back({system.Path, 0, 0, system.Error});
    return result;
  }
  if (config.RoutePath.empty()) {
    result.Problems.push_back({system.Path, 0, 0, "RoutePath is empty"});
    return result;
  }
  std::vector<TRouteFile> files =
      CompileRouteFiles(config.RoutePath, WithTrailingSlash(config.PublicPath));
  SortByPath(files);
  for (TRouteFile& file : files) {
    if (file.Compiled) {
      // The plan is moved out of the compiled file, which is discarded when files goes out of
      // scope.
      result.Routes.push_back({file.Path, std::move(file.Compiled->Plan)});
    } else {
      result.Problems.push_back({file.Path, 0, 0, file.Error});
    }
  }
  return result;
}

}  // namespace tesk
