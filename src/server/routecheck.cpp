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
#include "config/urlmatch.h"
#include "db/connection.h"
#include "db/placeholders.h"
#include "server/sessionstore.h"
#include "http/crosssite.h"
#include "routes/binding.h"
#include "routes/dispatch.h"
#include "routes/view.h"
#include "server/accesslog.h"
#include "server/teskserver.h"
#include "util/appendfile.h"
#include "util/fileio.h"
#include "util/helputils.h"
#include "util/textutil.h"

namespace tesk {

namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string JoinWords(const std::vector<std::string_view>& words) {
  std::string text;
  for (std::string_view word : words) text += (text.empty() ? "" : ", ") + std::string(word);
  return text;
}

bool Contains(const std::vector<std::string_view>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool IsDirectory(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

// ---------------------------------------------------------------------------
// Places in a document: binding ignores what it cannot use, so a lookup that
// finds nothing gives nullptr and the problem is reported without a place.

const TJsonValue* MemberOf(const TJsonValue* object, const char* name) {
  if (object == nullptr || object->Kind != TJsonValue::TKind::Object) return nullptr;
  return object->Member(name);
}

// Element index of collection name of object, as binding reads it.
const TJsonValue* ItemOf(const TJsonValue* object, const char* name, size_t index) {
  if (object == nullptr || object->Kind != TJsonValue::TKind::Object) return nullptr;
  const TJsonValue* array = CollectionArrayOf(*object, name);
  return array != nullptr && index < array->Items.size() ? &array->Items[index] : nullptr;
}

// The first of the places that exists.
const TJsonValue* FirstOf(std::initializer_list<const TJsonValue*> places) {
  for (const TJsonValue* place : places) {
    if (place != nullptr) return place;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Reading the files.

// A file read and bound, or why it could not be.
struct TDocument {
  std::string Path;
  std::optional<TJsonValue> Root;  // set when the file was read and bound
  std::string Error;               // otherwise: what to report
};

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
    document.Error = holdsSecrets ? error.MessageHidingToken() : error.what();
  } catch (const std::exception& error) {
    document.Error = error.what();
  }
  return document;
}

struct TRouteFile {
  TDocument Document;
  TRouteJson Route;
};

// Every "*.json" file directly in routePath, read and bound, in path order.
std::vector<TRouteFile> LoadRouteFiles(const std::string& routePath) {
  std::vector<std::string> paths;
  GetFiles(WithTrailingSlash(routePath, TEmptyPath::IsRoot), paths, "*.json");
  std::sort(paths.begin(), paths.end());
  std::vector<TRouteFile> files;
  for (const std::string& path : paths) {
    TRouteFile file;
    file.Document = LoadDocument(path, file.Route, false, "file not found");
    files.push_back(std::move(file));
  }
  return files;
}

// Each route file's place in the order the service reads them: the order in
// which the file system lists the directory.
std::map<std::string, size_t> ServedOrder(const std::string& routePath) {
  std::vector<std::string> paths;
  GetFiles(WithTrailingSlash(routePath, TEmptyPath::IsRoot), paths, "*.json");
  std::map<std::string, size_t> order;
  for (size_t i = 0; i < paths.size(); ++i) order.emplace(paths[i], i);
  return order;
}

// ---------------------------------------------------------------------------

class TChecker {
 public:
  explicit TChecker(const TCheckOptions& options) : options_(options) {}

  TCheckReport Run() {
    systemFile_ = LoadDocument(options_.SystemConfigPath, system_, true,
                               "file not found; Tesk cannot serve without it");
    programFile_ = LoadDocument(options_.ProgramConfigPath, program_, true,
                                "file not found; the session sweeper does not run");
    for (const TConfigJson* config : {&system_, &program_}) {
      secrets_.push_back(config->Secret);
      secrets_.push_back(config->DB.password);
    }
    // Without a route directory the service would read the root directory;
    // that is reported, not checked.
    if (systemFile_.Root && !system_.RoutePath.empty()) {
      routes_ = LoadRouteFiles(system_.RoutePath);
      servedOrder_ = ServedOrder(system_.RoutePath);
    }
    InFile(systemFile_, [this](const TJsonValue& root) { CheckSystemConfig(root); });
    // One file may serve both (a configuration file of the user's choice).
    if (options_.ProgramConfigPath != options_.SystemConfigPath) {
      InFile(programFile_, [this](const TJsonValue& root) { CheckProgramConfig(root); });
    }
    for (const TRouteFile& file : routes_) {
      InFile(file.Document, [&](const TJsonValue& root) { CheckRoute(root, file.Route); });
    }
    return std::move(report_);
  }

 private:
  // Reports the problems of one file, in the order of their places.
  template <typename TCheck>
  void InFile(const TDocument& document, TCheck check) {
    report_.Files.push_back(document.Path);
    file_ = document.Path;
    const size_t first = report_.Problems.size();
    if (document.Root) {
      check(*document.Root);
    } else {
      Report(nullptr, document.Error);
    }
    std::stable_sort(report_.Problems.begin() + static_cast<std::ptrdiff_t>(first),
                     report_.Problems.end(), [](const TCheckProblem& a, const TCheckProblem& b) {
                       return std::make_pair(a.Line, a.Pos) < std::make_pair(b.Line, b.Pos);
                     });
  }

  void Report(const TJsonValue* at, std::string message) {
    for (const std::string& secret : secrets_) {
      if (!secret.empty()) message = ReplacedAll(message, secret, "***");
    }
    report_.Problems.push_back({file_, at ? at->Line : 0, at ? at->Pos : 0, std::move(message)});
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
    std::string TConfigJson::*Field;
  };

  // The production settings: the answered paths, the log files and the
  // trusted proxies.
  void CheckOperationsSettings(const TJsonValue& root) {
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
    if (path.empty()) return;
    const TJsonValue* at = MemberOf(&root, name);
    if (!path.starts_with("/")) {
      Report(at, std::string(name) + " " + Quoted(path) + " does not begin with \"/\"");
    }
    if (auto [first, added] = taken.emplace(path, name); !added) {
      Report(at, std::string(name) + " " + Quoted(path) + " is also " + first->second);
    }
    for (const TRouteFile& file : routes_) {
      if (file.Route.url == path) {
        Report(at, std::string(name) + " " + Quoted(path) + " hides the route of " +
                       file.Document.Path);
      }
    }
  }

  void CheckLogFile(const TJsonValue& root, const TTextSetting& setting) {
    const std::string& path = system_.*setting.Field;
    if (path.empty() || path == TAppendFile::kStandardOutput) return;
    if (IsDirectory(path)) {
      Report(MemberOf(&root, setting.Name),
             std::string(setting.Name) + " " + Quoted(path) + " is a directory");
    }
  }

  void CheckSessionSettings(const TJsonValue& root) {
    if (system_.SessionStore != "files" && !UsesSessionTable(system_)) {
      Report(MemberOf(&root, "SessionStore"), "SessionStore " + Quoted(system_.SessionStore) +
                                                  " is neither \"files\" nor \"database\"");
    }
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
    if (driver.empty()) {
      if (AnyStatement()) Report(db, "DB driver is not set, but routes run statements");
      return;
    }
    if (!Contains(DriverWords(), driver)) {
      Report(FirstOf({MemberOf(db, "driver"), db}),
             "DB driver " + Quoted(driver) + " is not known; known: " + JoinWords(DriverWords()));
      return;
    }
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
      if (SessionTableExists(*database_, system_.SessionTable)) return;
      Report(table, "session table " + Quoted(system_.SessionTable) +
                        " is missing: create it with tesk --init-sessions");
    } catch (const std::invalid_argument& error) {
      Report(table, error.what());
    }
  }

  bool AnyStatement() const {
    for (const TRouteFile& file : routes_) {
      for (const auto& [verb, method] : file.Route.Methods()) {
        if (!method->sql.empty()) return true;
      }
    }
    return false;
  }

  void CheckProgramConfig(const TJsonValue& root) {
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

  // Reports the patterns of earlier files that match some path this url
  // pattern matches too: the route served for it then depends on the order
  // in which the file system lists the route directory.
  void CheckOverlaps(const TJsonValue* at, const std::string& url) {
    for (const auto& [otherUrl, otherFile] : patterns_) {
      const std::optional<std::string> path = SharedPath(url, otherUrl);
      if (!path) continue;
      const std::string& served = servedOrder_[file_] > servedOrder_[otherFile] ? file_ : otherFile;
      Report(at, "url pattern " + Quoted(url) + " and the pattern " + Quoted(otherUrl) + " of " +
                     otherFile + " both match paths such as " + Quoted(*path) +
                     "; the file the directory lists later is served, now " + served +
                     "; keep patterns from overlapping");
    }
    if (url.find(':') != std::string::npos) patterns_.emplace_back(url, file_);
  }

  void CheckRoute(const TJsonValue& root, const TRouteJson& route) {
    const TJsonValue* url = MemberOf(&root, "url");
    if (route.url.empty()) {
      Report(url, "url is not set; no request reaches this route");
    } else if (auto [first, added] = urls_.emplace(route.url, file_); !added) {
      Report(url, "url " + Quoted(route.url) + " is also the url of " + first->second +
                      "; only one of them is served");
    }
    CheckOverlaps(url, route.url);
    for (const auto& [verb, method] : route.Methods()) {
      const TJsonValue* object = MemberOf(&root, verb);
      if (object == nullptr || object->Kind != TJsonValue::TKind::Object) continue;
      TMethodCheck check{*this, std::string(verb) + ": ", *object, *method, route.url};
      check.Run();
    }
  }

  // The checks of one verb of a route.
  struct TMethodCheck {
    TChecker& Checker;
    std::string Prefix;  // "get: "
    const TJsonValue& Object;
    const TMethodJson& Method;
    const std::string& Url;

    void Report(const TJsonValue* at, const std::string& message) {
      Checker.Report(at, Prefix + message);
    }
    const TJsonValue* Action(const char* name) const {
      return MemberOf(MemberOf(&Object, "action"), name);
    }

    void Run() {
      CheckExecute();
      CheckAction();
      CheckFields();
      CheckPlaceholders();
      CheckConditions();
      CheckStatement();
    }

    void CheckExecute() {
      if (Method.sql.empty()) return;
      if (Method.execute == kExecuteRead || Method.execute == kExecuteWrite) return;
      Report(FirstOf({MemberOf(&Object, "execute"), MemberOf(&Object, "sql")}),
             "execute " + Quoted(Method.execute) + " is not \"read\" or \"write\"; " +
                 "the statement never runs");
    }

    void CheckAction() {
      const TActionJson& action = Method.action;
      if (!action.return_.empty() && action.return_ != kReturnJson &&
          action.return_ != kReturnHtml) {
        Report(Action("return"), "return " + Quoted(action.return_) +
                                     " is not \"json\" or \"html\"; the answer is the "
                                     "condition values");
      }
      if (action.return_ == kReturnHtml) CheckView();
      if (!action.escape.empty() && action.escape != kEscapeHtml) {
        Report(Action("escape"), "escape " + Quoted(action.escape) +
                                     " in action is not \"html\"; values are inserted as they are");
      }
      if (!action.session_set.empty() && action.session_set != kStoreFirstRow) {
        Report(Action("session_set"), "session_set " + Quoted(action.session_set) +
                                          " is not \"RESULT_FIRST_ROW\"; nothing is stored");
      }
      if (action.session_renew && action.session_set != kStoreFirstRow) {
        Report(Action("session_renew"),
               "session_renew without session_set \"RESULT_FIRST_ROW\" never renews the session");
      }
      CheckTypes();
    }

    void CheckTypes() {
      const std::string& types = Method.action.types;
      if (types.empty()) return;
      if (types != kTypesNative) {
        Report(Action("types"), "types " + Quoted(types) +
                                    " is not \"native\"; every value is answered as a string");
      } else if (Method.action.return_ != kReturnJson) {
        Report(Action("types"), "types \"native\" applies to return \"json\" only");
      }
    }

    void CheckView() {
      const std::string& view = Method.action.view;
      if (Method.execute != kExecuteRead || Method.sql.empty()) {
        Report(Action("return"),
               "return \"html\" shows rows of execute \"read\" only; "
               "this page is always empty");
      }
      if (view.empty()) {
        Report(Action("return"), "return \"html\" needs a view");
        return;
      }
      const std::string path = Checker.BaseDir() + view;
      if (!IsRegularFile(path)) {
        Report(Action("view"), "view " + Quoted(view) + " does not exist in PublicPath");
        return;
      }
      try {
        TViewTemplate parts = ReadViewTemplate(path);
        if (parts.Malformed) {
          Report(Action("view"), "view " + Quoted(view) + " has [repeat] without [/repeat]");
        } else if (parts.Part1.empty() && parts.Repeat.empty() && parts.Part2.empty()) {
          Report(Action("view"), "view " + Quoted(view) +
                                     " has no [repeat] block; its page is "
                                     "empty");
        }
      } catch (const std::exception& error) {
        Report(Action("view"), "view " + Quoted(view) + " cannot be read: " + error.what());
      }
    }

    void CheckFields() {
      const TParsedStatement statement = ParseStatement(Method.sql);
      const std::vector<std::string> variables = PatternVariables(Url);
      for (size_t i = 0; i < Method.fields.size(); ++i) {
        const TFieldJson& field = Method.fields[i];
        const TJsonValue* item = ItemOf(&Object, "fields", i);
        const std::string label = "field " + Quoted(field.name);
        if (!IsKnownEscape(field.escape)) {
          Report(FirstOf({MemberOf(item, "escape"), item}),
                 label + ": escape " + Quoted(field.escape) + " is not one of " +
                     JoinWords(EscapeWords()) + "; the parameter stays unbound");
        }
        if (!statement.Find(field.name)) {
          Report(FirstOf({MemberOf(item, "name"), item}),
                 label + " has no placeholder :" + field.name + " in sql");
        }
        if (field.name.starts_with(kRequestPrefix)) {
          const std::string variable = field.name.substr(kRequestPrefix.size());
          if (std::find(variables.begin(), variables.end(), variable) == variables.end()) {
            Report(FirstOf({MemberOf(item, "name"), item}), label + " reads URL variable " +
                                                                Quoted(variable) + ", which url " +
                                                                Quoted(Url) + " does not have");
          }
        }
      }
    }

    bool FieldBinds(const std::string& name) const {
      return std::any_of(Method.fields.begin(), Method.fields.end(),
                         [&](const TFieldJson& field) { return EqualsNoCase(field.name, name); });
    }

    void CheckPlaceholders() {
      const TJsonValue* sql = MemberOf(&Object, "sql");
      const TParsedStatement statement = ParseStatement(Method.sql);
      for (const std::string& name : statement.Parameters()) {
        if (name.empty()) {
          Report(sql, "placeholder ? in sql cannot be bound: fields bind named placeholders");
        } else if (!FieldBinds(name)) {
          Report(sql, "placeholder :" + name + " in sql is bound by no field; it stays NULL");
        }
      }
    }

    void CheckConditions() {
      const std::vector<std::string_view> operators = ConditionOperators();
      for (size_t i = 0; i < Method.session_conditions.size(); ++i) {
        const TSessionCondJson& condition = Method.session_conditions[i];
        const TJsonValue* item = ItemOf(&Object, "session_conditions", i);
        const std::string label = "condition on " + Quoted(condition.field);
        if (!Contains(operators, condition.s_operator)) {
          Report(FirstOf({MemberOf(item, "s_operator"), item}),
                 label + ": operator " + Quoted(condition.s_operator) + " is not one of " +
                     JoinWords(operators) + "; it never passes");
        } else if (IsIntegerConditionOperator(condition.s_operator) &&
                   !ParseInt32(condition.value)) {
          Report(
              FirstOf({MemberOf(item, "value"), item}),
              label + ": value " + Quoted(condition.value) + " is not an integer; it never passes");
        }
      }
    }

    // Preparing runs nothing; no transaction is opened, so one rejected
    // statement does not affect the next.
    void CheckStatement() {
      if (Method.sql.empty() || !Checker.database_) return;
      try {
        TDbQuery query(*Checker.database_, Method.sql);
      } catch (const std::exception& error) {
        Report(MemberOf(&Object, "sql"),
               "sql is rejected by the database: " + std::string(error.what()));
      }
    }
  };

  const TCheckOptions& options_;
  TCheckReport report_;
  std::string file_;  // the file whose problems are being reported
  std::vector<std::string> secrets_;
  TConfigJson system_;
  TConfigJson program_;
  TDocument systemFile_;
  TDocument programFile_;
  std::vector<TRouteFile> routes_;
  std::map<std::string, std::string> urls_;                    // url -> the first file that has it
  std::vector<std::pair<std::string, std::string>> patterns_;  // url pattern, its file
  std::map<std::string, size_t> servedOrder_;  // route file -> place in the served order
  std::unique_ptr<TDbConnection> database_;    // for preparing statements, when reached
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
  for (TRouteFile& file : LoadRouteFiles(config.RoutePath)) {
    if (file.Document.Root) {
      result.Routes.push_back({file.Document.Path, std::move(file.Route)});
    } else {
      result.Problems.push_back({file.Document.Path, 0, 0, file.Document.Error});
    }
  }
  return result;
}

}  // namespace tesk
