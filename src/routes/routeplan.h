// Route plans: a route file compiled once, when the route files are loaded,
// into what DispatchRoute executes (the words of the file resolved into
// enums, the condition operators and escape conversions looked up, the
// statement scanned with each field's parameter, the url pattern compiled),
// together with the diagnostics of everything in the file that does not work
// as written. `tesk --check` prints the diagnostics; the server serves the
// plan and leaves them.
//
// Called by the route file loader (routes/routefiles) and the tests.
// Thread safety: a plan is immutable once compiled; requests share it
// read-only.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/json.h"
#include "config/routejson.h"
#include "config/urlmatch.h"
#include "db/placeholders.h"
#include "routes/binding.h"

namespace tesk {

// The words of a method definition that have an effect, compared exactly.
inline constexpr std::string_view kExecuteRead = "read";
inline constexpr std::string_view kExecuteWrite = "write";
inline constexpr std::string_view kReturnJson = "json";
inline constexpr std::string_view kReturnHtml = "html";
inline constexpr std::string_view kEscapeHtml = "html";
inline constexpr std::string_view kTypesNative = "native";
inline constexpr std::string_view kStoreFirstRow = "RESULT_FIRST_ROW";

// `execute`: any other word prepares the statement and binds its fields but
// runs nothing.
enum class TExecute { Read, Write, Nothing };
// `return`: any other word leaves the body as the session conditions wrote it.
enum class TAnswerForm { Json, Html, ConditionValues };
// Action `escape`: any other word inserts values into a view as they are.
enum class TViewValues { HtmlEscaped, AsTheyAre };
// `types`: any other word answers every JSON value as a string.
enum class TJsonValues { Native, Strings };
// `session_set`: any other word stores nothing.
enum class TSessionSet { FirstRow, Nothing };

// A session condition's test of the stored text of an existing key.
using TConditionTest = bool (*)(const std::string& stored, const std::string& value);

struct TConditionPlan {
  std::string Field;
  std::string Value;
  TConditionTest Test = nullptr;  // nullptr: an unknown operator, which never passes
};

struct TFieldPlan {
  std::string Name;
  TFieldOrigin Origin;
  TEscapeConversion Convert = nullptr;  // nullptr: an unknown escape, left unbound
  std::optional<size_t> Parameter;      // in the method's statement, found by Name
};

struct TMethodPlan {
  bool Enabled = false;
  std::shared_ptr<const TParsedStatement> Statement;  // nullptr without sql
  TExecute Execute = TExecute::Nothing;
  std::vector<TFieldPlan> Fields;
  std::vector<TConditionPlan> Conditions;
  TAnswerForm Answer = TAnswerForm::ConditionValues;
  TViewValues ViewValues = TViewValues::AsTheyAre;
  TJsonValues JsonValues = TJsonValues::Strings;
  TSessionSet SessionSet = TSessionSet::Nothing;
  bool SessionRenew = false;
  bool NotFoundOnEmpty = false;
  std::string View;  // below the public directory
};

struct TRoutePlan {
  TRouteJson Definition;  // as written: the API description reads its names
  TUrlPattern Pattern;
  std::array<TMethodPlan, kVerbCount> Methods;  // in the order of TRouteJson::Methods()

  // The method serving a request method text (see VerbIndex); nullptr for
  // any other text.
  const TMethodPlan* MethodFor(std::string_view verb) const;
};

// One problem of a file. Line is 0 when the problem has no place in the
// file; Pos counts the characters before the place on its line, as document
// error messages do.
struct TDiagnostic {
  std::string File;
  int Line = 0;
  int Pos = 0;
  std::string Message;
};

// A diagnostic of file at the place of at (nullptr: without a place).
TDiagnostic DiagnosticAt(const std::string& file, const TJsonValue* at, std::string message);

// Orders diagnostics[from...] by their places, keeping the order of equal
// places (those without a place come first).
void SortByPlace(std::vector<TDiagnostic>& diagnostics, size_t from = 0);

// Where a route comes from, for its diagnostics.
struct TRouteSource {
  std::string File;                      // named by each diagnostic
  const TJsonValue* Document = nullptr;  // the parsed file; without it no places
  std::string PublicDir;                 // where views are looked for: "" or ending with "/"
};

struct TCompiledRoute {
  TRoutePlan Plan;
  std::vector<TDiagnostic> Diagnostics;  // in the order of their places
};

// Compiles a bound route. Never fails: what does not work becomes a
// diagnostic and the plan keeps the behaviour the words have at request
// time. Views are only looked at for the diagnostics; requests read them.
TCompiledRoute CompileRoute(TRouteJson route, const TRouteSource& source = {});

}  // namespace tesk
