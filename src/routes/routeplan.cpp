// Compiling a route: the plan and, beside it, the diagnostics of the words
// and references that would only show as an empty answer, a 500 or a log
// line at request time.
#include "routes/routeplan.h"

#include <algorithm>
#include <functional>

#include "routes/view.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/textutil.h"

namespace tesk {

namespace {

// ---------------------------------------------------------------------------
// Session condition operators.

// Compares a stored session text with a condition value numerically. The
// stored text counts as 0 when it is no integer; a value that is no integer
// is logged and never passes.
template <typename TCompare>
bool CompareIntegers(const std::string& stored, const std::string& value) {
  // The condition value is parsed on every test, so a bad value logs once for each request that
  // checks it.
  std::optional<int32_t> limit = ParseInt32(value);
  if (!limit) {
    TryWriteLog("Error", "Route", "Condition error: \"" + value + "\" is an invalid integer");
    return false;
  }
  // A stored text that is not an integer counts as 0. For example, stored "abc" against "> -1"
  // compares 0 > -1 and passes.
  return TCompare()(ParseInt32(stored).value_or(0), *limit);
}

bool TextsEqual(const std::string& stored, const std::string& value) { return stored == value; }
bool TextsDiffer(const std::string& stored, const std::string& value) { return stored != value; }

// One condition operator: its text in the route file, its test, and whether
// it compares integers.
struct TConditionOperator {
  // Matched exactly against the s_operator word, so no spaces or other spellings are accepted.
  std::string_view Text;
  TConditionTest Test;
  // Only the diagnostics read this flag, to warn when a value is not an integer; the test itself
  // rejects such a value again at request time.
  bool Integers;
};
// The order here only sets the order of the words in the "is not one of" diagnostic message.
constexpr TConditionOperator kConditionOperators[] = {
    {"=", &TextsEqual, false},
    {"!=", &TextsDiffer, false},
    {">", &CompareIntegers<std::greater<int32_t>>, true},
    {"<", &CompareIntegers<std::less<int32_t>>, true},
};

const TConditionOperator* FindConditionOperator(std::string_view text) {
  for (const TConditionOperator& op : kConditionOperators) {
    if (op.Text == text) return &op;
  }
  return nullptr;
}

std::vector<std::string_view> ConditionOperatorTexts() {
  std::vector<std::string_view> texts;
  for (const TConditionOperator& op : kConditionOperators) texts.push_back(op.Text);
  return texts;
}

// ---------------------------------------------------------------------------
// The plan.

TExecute ExecuteOf(const std::string& word) {
  // The comparison is case-sensitive, so "Read" or an empty word gives Nothing: the statement is
  // prepared and bound but never run.
  if (word == kExecuteRead) return TExecute::Read;
  if (word == kExecuteWrite) return TExecute::Write;
  return TExecute::Nothing;
}

// Any word other than the two exact ones, an empty one included, keeps the body written by the
// session conditions.
TAnswerForm AnswerOf(const std::string& word) {
  if (word == kReturnJson) return TAnswerForm::Json;
  if (word == kReturnHtml) return TAnswerForm::Html;
  return TAnswerForm::ConditionValues;
}

TMethodPlan PlanMethod(const TMethodJson& method) {
  TMethodPlan plan;
  plan.Enabled = method.enabled;
  // Without sql there is no statement, so every field's Parameter stays empty and CheckFields
  // reports each field.
  if (!method.sql.empty()) {
    plan.Statement = std::make_shared<const TParsedStatement>(ParseStatement(method.sql));
  }
  plan.Execute = ExecuteOf(method.execute);
  for (const TFieldJson& field : method.fields) {
    // Fields are pushed in the order of method.fields, one for each. CheckFields depends on this
    // and reads plan_.Fields[i] next to method_.fields[i].
    plan.Fields.push_back({field.name, FieldOriginOf(field.name), FindConversion(field.escape),
                           plan.Statement ? plan.Statement->Find(field.name) : std::nullopt});
  }
  for (const TSessionCondJson& condition : method.session_conditions) {
    const TConditionOperator* op = FindConditionOperator(condition.s_operator);
    // An unknown operator leaves Test as nullptr, which the plan treats as a condition that never
    // passes.
    plan.Conditions.push_back({condition.field, condition.value, op ? op->Test : nullptr});
  }
  const TActionJson& action = method.action;
  plan.Answer = AnswerOf(action.return_);
  plan.ViewValues =
      action.escape == kEscapeHtml ? TViewValues::HtmlEscaped : TViewValues::AsTheyAre;
  plan.JsonValues = action.types == kTypesNative ? TJsonValues::Native : TJsonValues::Strings;
  plan.SessionSet =
      action.session_set == kStoreFirstRow ? TSessionSet::FirstRow : TSessionSet::Nothing;
  plan.SessionRenew = action.session_renew;
  plan.NotFoundOnEmpty = action.not_found_on_empty;
  plan.View = action.view;
  return plan;
}

// ---------------------------------------------------------------------------
// The diagnostics of one method.

class TMethodDiagnostics {
 public:
  // The object holds references only, so it must not outlive its arguments. CompileRoute builds it
  // as a temporary for each method.
  TMethodDiagnostics(const TRouteSource& source, const std::string& url, const char* verb,
                     const TMethodJson& method, const TMethodPlan& plan, const TUrlPattern& pattern,
                     std::vector<TDiagnostic>& diagnostics)
      : source_(source),
        url_(url),
        prefix_(std::string(verb) + ": "),
        object_(MemberOf(source.Document, verb)),
        method_(method),
        plan_(plan),
        pattern_(pattern),
        diagnostics_(diagnostics) {}

  // The checks push in this order. SortByPlace later reorders them by place, and because that sort
  // is stable this order only decides ties between equal places.
  void Run() {
    CheckExecute();
    CheckAction();
    CheckFields();
    CheckPlaceholders();
    CheckConditions();
  }

 private:
  void Report(const TJsonValue* at, const std::string& message) {
    diagnostics_.push_back(DiagnosticAt(source_.File, at, prefix_ + message));
  }
  const TJsonValue* Member(const char* name) const { return MemberOf(object_, name); }
  const TJsonValue* Action(const char* name) const { return MemberOf(Member("action"), name); }

  void CheckExecute() {
    // Warns only when sql exists but the execute word is unknown. A method without sql runs
    // nothing anyway and gets no warning.
    if (!plan_.Statement || plan_.Execute != TExecute::Nothing) return;
    Report(FirstOf({Member("execute"), Member("sql")}), "execute " + Quoted(method_.execute) +
                                                            " is not \"read\" or \"write\"; " +
                                                            "the statement never runs");
  }

  void CheckAction() {
    const TActionJson& action = method_.action;
    // An empty return is the normal way to answer with the condition values, so only a non-empty
    // unknown word is reported.
    if (!action.return_.empty() && plan_.Answer == TAnswerForm::ConditionValues) {
      Report(Action("return"), "return " + Quoted(action.return_) +
                                   " is not \"json\" or \"html\"; the answer is the "
                                   "condition values");
    }
    if (plan_.Answer == TAnswerForm::Html) CheckView();
    if (!action.escape.empty() && plan_.ViewValues != TViewValues::HtmlEscaped) {
      Report(Action("escape"), "escape " + Quoted(action.escape) +
                                   " in action is not \"html\"; values are inserted as they are");
    }
    if (!action.session_set.empty() && plan_.SessionSet != TSessionSet::FirstRow) {
      Report(Action("session_set"), "session_set " + Quoted(action.session_set) +
                                        " is not \"RESULT_FIRST_ROW\"; nothing is stored");
    }
    // The session is renewed only together with a first-row store, so a renew flag set on its own
    // does nothing.
    if (plan_.SessionRenew && plan_.SessionSet != TSessionSet::FirstRow) {
      Report(Action("session_renew"),
             "session_renew without session_set \"RESULT_FIRST_ROW\" never renews the session");
    }
    CheckTypes();
  }

  void CheckTypes() {
    const std::string& types = method_.action.types;
    if (types.empty()) return;
    // The else branch means a "types" value that is not json is reported only when the word itself
    // is valid.
    if (plan_.JsonValues != TJsonValues::Native) {
      Report(Action("types"),
             "types " + Quoted(types) + " is not \"native\"; every value is answered as a string");
    } else if (plan_.Answer != TAnswerForm::Json) {
      Report(Action("types"), "types \"native\" applies to return \"json\" only");
    }
  }

  void CheckView() {
    const std::string& view = plan_.View;
    // Reported without returning, so the view is still checked when the page can only be empty.
    if (plan_.Execute != TExecute::Read || !plan_.Statement) {
      Report(Action("return"),
             "return \"html\" shows rows of execute \"read\" only; "
             "this page is always empty");
    }
    if (view.empty()) {
      Report(Action("return"), "return \"html\" needs a view");
      return;
    }
    // PublicDir is empty or ends with "/", so plain concatenation gives the path, for example
    // "pub/" + "list.html".
    const std::string path = source_.PublicDir + view;
    if (!IsRegularFile(path)) {
      Report(Action("view"), "view " + Quoted(view) + " does not exist in PublicPath");
      return;
    }
    // ReadViewTemplate may throw. The error becomes a diagnostic so that compiling never fails.
    try {
      const TViewTemplate parts = ReadViewTemplate(path);
      if (parts.Malformed) {
        Report(Action("view"), "view " + Quoted(view) + " has [repeat] without [/repeat]");
      } else if (parts.Part1.empty() && parts.Repeat.empty() && parts.Part2.empty()) {
        Report(Action("view"),
               "view " + Quoted(view) + " has no [repeat] block; its page is empty");
      }
    } catch (const std::exception& error) {
      Report(Action("view"), "view " + Quoted(view) + " cannot be read: " + error.what());
    }
  }

  void CheckFields() {
    // Computed once, outside the loop, rather than once for each field.
    const std::vector<std::string> variables = pattern_.Variables();
    for (size_t i = 0; i < method_.fields.size(); ++i) {
      const TFieldJson& field = method_.fields[i];
      const TFieldPlan& planned = plan_.Fields[i];
      const TJsonValue* item = ItemOf(object_, "fields", i);
      const TJsonValue* name = FirstOf({MemberOf(item, "name"), item});
      const std::string label = "field " + Quoted(field.name);
      if (planned.Convert == nullptr) {
        Report(FirstOf({MemberOf(item, "escape"), item}),
               label + ": escape " + Quoted(field.escape) + " is not one of " +
                   JoinWords(EscapeWords()) + "; the parameter stays unbound");
      }
      if (!planned.Parameter) {
        Report(name, label + " has no placeholder :" + field.name + " in sql");
      }
      // Only URL-variable fields are checked against the pattern; other origins have nothing to
      // compare with the url.
      if (planned.Origin.Source == TFieldOrigin::TSource::UrlVariable) {
        const std::string& variable = planned.Origin.Key;
        if (std::find(variables.begin(), variables.end(), variable) == variables.end()) {
          Report(name, label + " reads URL variable " + Quoted(variable) + ", which url " +
                           Quoted(url_) + " does not have");
        }
      }
    }
  }

  bool FieldBinds(const std::string& name) const {
    // Field names match placeholders without regard to case, so field "Id" counts as binding
    // ":id".
    return std::any_of(method_.fields.begin(), method_.fields.end(),
                       [&](const TFieldJson& field) { return EqualsNoCase(field.name, name); });
  }

  void CheckPlaceholders() {
    if (!plan_.Statement) return;
    for (const std::string& name : plan_.Statement->Parameters()) {
      // An empty name stands for a positional "?", which no field can bind because fields bind by
      // name.
      if (name.empty()) {
        Report(Member("sql"),
               "placeholder ? in sql cannot be bound: fields bind named placeholders");
      } else if (!FieldBinds(name)) {
        Report(Member("sql"),
               "placeholder :" + name + " in sql is bound by no field; it stays NULL");
      }
    }
  }

  void CheckConditions() {
    for (size_t i = 0; i < method_.session_conditions.size(); ++i) {
      const TSessionCondJson& condition = method_.session_conditions[i];
      const TJsonValue* item = ItemOf(object_, "session_conditions", i);
      const std::string label = "condition on " + Quoted(condition.field);
      const TConditionOperator* op = FindConditionOperator(condition.s_operator);
      // The else branch checks the integer value only for known operators that compare integers,
      // matching the runtime failure in CompareIntegers.
      if (op == nullptr) {
        Report(FirstOf({MemberOf(item, "s_operator"), item}),
               label + ": operator " + Quoted(condition.s_operator) + " is not one of " +
                   JoinWords(ConditionOperatorTexts()) + "; it never passes");
      } else if (op->Integers && !ParseInt32(condition.value)) {
        Report(
            FirstOf({MemberOf(item, "value"), item}),
            label + ": value " + Quoted(condition.value) + " is not an integer; it never passes");
      }
    }
  }

  const TRouteSource& source_;
  const std::string& url_;
  const std::string prefix_;  // "get: "
  // With no document, or no member for the verb, every lookup yields nullptr and the diagnostics
  // carry no place.
  const TJsonValue* object_;  // the verb's object in the document, or nullptr
  const TMethodJson& method_;
  const TMethodPlan& plan_;
  const TUrlPattern& pattern_;
  std::vector<TDiagnostic>& diagnostics_;
};

}  // namespace

TDiagnostic DiagnosticAt(const std::string& file, const TJsonValue* at, std::string message) {
  return {file, at ? at->Line : 0, at ? at->Pos : 0, std::move(message)};
}

void SortByPlace(std::vector<TDiagnostic>& diagnostics, size_t from) {
  // The from index lets a caller sort only the diagnostics it has just appended and leave earlier
  // ones where they are.
  std::stable_sort(diagnostics.begin() + static_cast<std::ptrdiff_t>(from), diagnostics.end(),
                   [](const TDiagnostic& a, const TDiagnostic& b) {
                     // The pairs compare line first, then position: (3,5) comes before (3,9),
                     // which comes before (4,0).
                     return std::make_pair(a.Line, a.Pos) < std::make_pair(b.Line, b.Pos);
                   });
}

const TMethodPlan* TRoutePlan::MethodFor(std::string_view verb) const {
  // VerbIndex maps the verb text to a slot in Methods, so any text it does not know gives nullptr.
  const std::optional<size_t> index = VerbIndex(verb);
  return index ? &Methods[*index] : nullptr;
}

TCompiledRoute CompileRoute(TRouteJson route, const TRouteSource& source) {
  TCompiledRoute compiled;
  TRoutePlan& plan = compiled.Plan;
  // The pattern is built even for an empty url, which is reported just below.
  plan.Pattern = TUrlPattern(route.url);
  std::vector<TDiagnostic>& diagnostics = compiled.Diagnostics;
  if (route.url.empty()) {
    diagnostics.push_back(DiagnosticAt(source.File, MemberOf(source.Document, "url"),
                                       "url is not set; no request reaches this route"));
  }
  const auto methods = route.Methods();
  for (size_t i = 0; i < methods.size(); ++i) {
    const auto& [verb, method] = methods[i];
    // The plan is built before its diagnostics because the checks compare each word with the value
    // it was resolved to.
    plan.Methods[i] = PlanMethod(*method);
    TMethodDiagnostics(source, route.url, verb, *method, plan.Methods[i], plan.Pattern, diagnostics)
        .Run();
  }
  // Diagnostics starts empty here, so the default from of 0 sorts all of them.
  SortByPlace(diagnostics);
  // Moved only after the last use of route.url and its methods, which the diagnostics read by
  // reference.
  plan.Definition = std::move(route);
  return compiled;
}

}  // namespace tesk
