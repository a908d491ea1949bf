#include "server/routecheck.h"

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
#include "routes/binding.h"
#include "routes/dispatch.h"
#include "routes/view.h"
#include "util/fileio.h"
#include "util/helputils.h"
#include "util/textutil.h"

namespace tesk {

namespace {

constexpr std::string_view kRequestPrefix = "_request_";

std::string Quoted(std::string_view Text) { return "\"" + std::string(Text) + "\""; }

std::string JoinWords(const std::vector<std::string_view>& Words) {
  std::string text;
  for (std::string_view word : Words) text += (text.empty() ? "" : ", ") + std::string(word);
  return text;
}

bool Contains(const std::vector<std::string_view>& Words, std::string_view Word) {
  return std::find(Words.begin(), Words.end(), Word) != Words.end();
}

bool IsDirectory(const std::string& Path) {
  std::error_code ignored;
  return std::filesystem::is_directory(Path, ignored);
}

void ReplaceAll(std::string& Text, const std::string& What, const std::string& With) {
  for (size_t at = Text.find(What); at != std::string::npos;
       at = Text.find(What, at + With.size())) {
    Text.replace(at, What.size(), With);
  }
}

// ---------------------------------------------------------------------------
// Places in a document: binding ignores what it cannot use, so a lookup that
// finds nothing gives nullptr and the problem is reported without a place.

const TJsonValue* MemberOf(const TJsonValue* Object, const char* Name) {
  if (Object == nullptr || Object->Kind != TJsonValue::TKind::Object) return nullptr;
  return Object->Member(Name);
}

// Element Index of collection Name of Object, as binding reads it.
const TJsonValue* ItemOf(const TJsonValue* Object, const char* Name, size_t Index) {
  if (Object == nullptr || Object->Kind != TJsonValue::TKind::Object) return nullptr;
  const TJsonValue* array = CollectionArrayOf(*Object, Name);
  return array != nullptr && Index < array->Items.size() ? &array->Items[Index] : nullptr;
}

// The first of the places that exists.
const TJsonValue* FirstOf(std::initializer_list<const TJsonValue*> Places) {
  for (const TJsonValue* place : Places) {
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
TDocument LoadDocument(const std::string& Path, T& Target, bool HoldsSecrets,
                       const std::string& Missing) {
  TDocument document{Path, std::nullopt, ""};
  std::error_code ignored;
  if (!std::filesystem::exists(Path, ignored)) {
    document.Error = Missing;
    return document;
  }
  try {
    TJsonValue root = ParseJson(ReadTextFile(Path));
    BindJsonDocument(root, T::ClassName, [&Target](TJsonBinder& Binder) { Target.Bind(Binder); });
    document.Root = std::move(root);
  } catch (const TJsonError& error) {
    document.Error = HoldsSecrets ? error.MessageHidingToken() : error.what();
  } catch (const std::exception& error) {
    document.Error = error.what();
  }
  return document;
}

struct TRouteFile {
  TDocument Document;
  TRouteJson Route;
};

// ---------------------------------------------------------------------------

class TChecker {
 public:
  explicit TChecker(const TCheckOptions& Options) : options_(Options) {}

  TCheckReport Run() {
    system_file_ = LoadDocument(options_.SystemConfigPath, system_, true,
                                "file not found; Tesk cannot serve without it");
    program_file_ = LoadDocument(options_.ProgramConfigPath, program_, true,
                                 "file not found; the session sweeper does not run");
    for (const TConfigJson* config : {&system_, &program_}) {
      secrets_.push_back(config->Secret);
      secrets_.push_back(config->DB.password);
    }
    // Without a route directory the service would read the root directory;
    // that is reported, not checked.
    if (system_file_.Root && !system_.RoutePath.empty()) LoadRouteFiles();
    InFile(system_file_, [this](const TJsonValue& Root) { CheckSystemConfig(Root); });
    InFile(program_file_, [this](const TJsonValue& Root) { CheckProgramConfig(Root); });
    for (const TRouteFile& file : routes_) {
      InFile(file.Document, [&](const TJsonValue& Root) { CheckRoute(Root, file.Route); });
    }
    return std::move(report_);
  }

 private:
  void LoadRouteFiles() {
    std::vector<std::string> paths;
    GetFiles(WithTrailingSlash(system_.RoutePath), paths, "*.json");
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
      TRouteFile file;
      file.Document = LoadDocument(path, file.Route, false, "file not found");
      routes_.push_back(std::move(file));
    }
  }

  // Reports the problems of one file, in the order of their places.
  template <typename TCheck>
  void InFile(const TDocument& Document, TCheck Check) {
    report_.Files.push_back(Document.Path);
    file_ = Document.Path;
    const size_t first = report_.Problems.size();
    if (Document.Root) {
      Check(*Document.Root);
    } else {
      Report(nullptr, Document.Error);
    }
    std::stable_sort(report_.Problems.begin() + static_cast<std::ptrdiff_t>(first),
                     report_.Problems.end(), [](const TCheckProblem& A, const TCheckProblem& B) {
                       return std::make_pair(A.Line, A.Pos) < std::make_pair(B.Line, B.Pos);
                     });
  }

  void Report(const TJsonValue* At, std::string Message) {
    for (const std::string& secret : secrets_) {
      if (!secret.empty()) ReplaceAll(Message, secret, "***");
    }
    report_.Problems.push_back({file_, At ? At->Line : 0, At ? At->Pos : 0, std::move(Message)});
  }

  // -------------------------------------------------------------------------
  // Configuration files.

  void CheckSystemConfig(const TJsonValue& Root) {
    const TConfigJson& config = system_;
    if (config.Port == 0) {
      Report(MemberOf(&Root, "Port"), "Port is 0: set the TCP port to listen on");
    }
    if (config.RoutePath.empty()) {
      Report(nullptr, "RoutePath is not set");
    } else if (!IsDirectory(config.RoutePath)) {
      Report(MemberOf(&Root, "RoutePath"),
             "RoutePath " + Quoted(config.RoutePath) + " is not a directory");
    }
    if (!config.PublicPath.empty() && !IsDirectory(config.PublicPath)) {
      Report(MemberOf(&Root, "PublicPath"),
             "PublicPath " + Quoted(config.PublicPath) + " is not a directory");
    }
    if (!config.File404.empty() && !IsRegularFile(BaseDir() + config.File404)) {
      Report(MemberOf(&Root, "File404"),
             "File404 " + Quoted(config.File404) + " is not a file in PublicPath");
    }
    CheckSessionSettings(Root);
    CheckDatabase(Root);
  }

  void CheckSessionSettings(const TJsonValue& Root) {
    if (system_.SessionPath.empty()) {
      Report(nullptr, "SessionPath is not set: session files would go to the root directory");
    }
    if (system_.SessionName.empty()) {
      Report(nullptr, "SessionName is not set: the session cookie has no name");
    }
    if (system_.SessionLifeTime <= 0) {
      Report(MemberOf(&Root, "SessionLifeTime"),
             "SessionLifeTime is not positive: every session expires at once");
    }
  }

  void CheckDatabase(const TJsonValue& Root) {
    const TJsonValue* db = MemberOf(&Root, "DB");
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

  void CheckProgramConfig(const TJsonValue& Root) {
    if (!system_file_.Root) return;  // nothing to compare with
    const std::string elsewhere = " in " + options_.SystemConfigPath;
    if (WithTrailingSlash(program_.SessionPath) != WithTrailingSlash(system_.SessionPath)) {
      Report(MemberOf(&Root, "SessionPath"),
             "SessionPath " + Quoted(program_.SessionPath) + " differs from " +
                 Quoted(system_.SessionPath) + elsewhere +
                 ": the sweeper deletes sessions in another directory");
    }
    if (program_.SessionLifeTime != system_.SessionLifeTime) {
      Report(MemberOf(&Root, "SessionLifeTime"),
             "SessionLifeTime " + std::to_string(program_.SessionLifeTime) + " differs from " +
                 std::to_string(system_.SessionLifeTime) + elsewhere);
    }
  }

  std::string BaseDir() const { return WithTrailingSlash(system_.PublicPath); }

  // -------------------------------------------------------------------------
  // Route files.

  void CheckRoute(const TJsonValue& Root, const TRouteJson& Route) {
    const TJsonValue* url = MemberOf(&Root, "url");
    if (Route.url.empty()) {
      Report(url, "url is not set; no request reaches this route");
    } else if (auto [first, added] = urls_.emplace(Route.url, file_); !added) {
      Report(url, "url " + Quoted(Route.url) + " is also the url of " + first->second +
                      "; only one of them is served");
    }
    for (const auto& [verb, method] : Route.Methods()) {
      const TJsonValue* object = MemberOf(&Root, verb);
      if (object == nullptr || object->Kind != TJsonValue::TKind::Object) continue;
      TMethodCheck check{*this, std::string(verb) + ": ", *object, *method, Route.url};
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

    void Report(const TJsonValue* At, const std::string& Message) {
      Checker.Report(At, Prefix + Message);
    }
    const TJsonValue* Action(const char* Name) const {
      return MemberOf(MemberOf(&Object, "action"), Name);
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

    bool FieldBinds(const std::string& Name) const {
      return std::any_of(Method.fields.begin(), Method.fields.end(),
                         [&](const TFieldJson& field) { return EqualsNoCase(field.name, Name); });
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
  TDocument system_file_;
  TDocument program_file_;
  std::vector<TRouteFile> routes_;
  std::map<std::string, std::string> urls_;  // url -> the first file that has it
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

TCheckReport CheckInstallation(const TCheckOptions& Options) { return TChecker(Options).Run(); }

}  // namespace tesk
