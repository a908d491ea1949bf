#include "routes/dispatch.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/session.h"
#include "http/sessionfile.h"
#include "http/staticfile.h"
#include "util/log.h"

namespace tesk {

namespace {

// The INI section that holds a session's values.
constexpr const char* kSessionSection = "Main";

// The state of one DispatchRoute call; nothing outlives the call.
struct TDispatchState {
  bool SESS_COND_PASSED = true;
  int64_t ROWS_AFFECTED = 0;  // the "Affected" number of the JSON answer
  bool EMPTY_RESULT = false;  // a read produced no row
  std::string RES_JSON;       // the JSON answer being built
  // The rendered view: text before the repeated block, the blocks, the rest.
  std::string VIEW_PART1;
  std::string VIEW_INNER;
  std::string VIEW_PART2;
};

// ---------------------------------------------------------------------------
// Integers as written in route files and session values.

// Radix prefixes accepted after the sign.
struct TRadixPrefix {
  std::string_view Text;
  int Radix;
};
constexpr TRadixPrefix kRadixPrefixes[] = {{"$", 16}, {"0x", 16}, {"&", 8}, {"%", 2}};

// The value of digit C in any radix up to 16, or -1.
int DigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Strict integer syntax: optional leading blanks and tabs, an optional sign,
// an optional radix prefix, then at least one digit and nothing else. Returns
// nothing when Text does not follow it or the value does not fit in 32 bits.
std::optional<int32_t> ParseInt32(std::string_view Text) {
  size_t pos = Text.find_first_not_of(" \t");
  if (pos == std::string_view::npos) return std::nullopt;
  Text.remove_prefix(pos);
  bool negative = false;
  if (Text.front() == '+' || Text.front() == '-') {
    negative = Text.front() == '-';
    Text.remove_prefix(1);
  }
  int radix = 10;
  for (const TRadixPrefix& prefix : kRadixPrefixes) {
    if (Text.starts_with(prefix.Text)) {
      radix = prefix.Radix;
      Text.remove_prefix(prefix.Text.size());
      break;
    }
  }
  if (Text.empty()) return std::nullopt;
  constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;  // the magnitude of INT32_MIN
  int64_t magnitude = 0;
  for (char c : Text) {
    int digit = DigitValue(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    magnitude = magnitude * radix + digit;
    if (magnitude > kLimit) return std::nullopt;
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// ---------------------------------------------------------------------------
// Verb selection.

// The definition for the request's verb, or nullptr after answering 405: an
// unknown verb sets the code only, a disabled one the code text as well.
const TMethodJson* SelectMethod(const TRouteJson& AROUTE, const THTTPRequest& PREQUEST,
                                THTTPResponse& PRESPONSE) {
  const TMethodJson* METHOD = AROUTE.MethodFor(PREQUEST.Method);
  if (METHOD == nullptr) {
    PRESPONSE.Code = 405;
    PRESPONSE.Send();
    return nullptr;
  }
  if (!METHOD->enabled) {
    PRESPONSE.Code = 405;
    PRESPONSE.CodeText = "Method Not Allowed";
    PRESPONSE.Send();
    return nullptr;
  }
  return METHOD;
}

// ---------------------------------------------------------------------------
// Session conditions.

// Compares a stored session text with a condition value numerically. The
// stored text counts as 0 when it is no integer; a value that is no integer
// is logged and never passes.
template <typename TCompare>
bool CompareIntegers(const std::string& Stored, const std::string& Value) {
  std::optional<int32_t> limit = ParseInt32(Value);
  if (!limit) {
    WriteLog("Error", "Route", "Condition error: \"" + Value + "\" is an invalid integer");
    return false;
  }
  return TCompare()(ParseInt32(Stored).value_or(0), *limit);
}

bool TextsEqual(const std::string& Stored, const std::string& Value) { return Stored == Value; }
bool TextsDiffer(const std::string& Stored, const std::string& Value) { return Stored != Value; }

// One condition operator: its text in the route file and the test applied to
// the stored text of an existing key.
struct TConditionOperator {
  std::string_view Text;
  bool (*Passes)(const std::string& Stored, const std::string& Value);
};
constexpr TConditionOperator kConditionOperators[] = {
    {"=", &TextsEqual},
    {"!=", &TextsDiffer},
    {">", &CompareIntegers<std::greater<int32_t>>},
    {"<", &CompareIntegers<std::less<int32_t>>},
};

// Whether one condition holds for the session. Every operator needs the key
// to exist; an operator outside the table never passes.
bool ConditionPasses(const TSessionCondJson& Condition, const TSessionFile& Session) {
  for (const TConditionOperator& op : kConditionOperators) {
    if (op.Text != Condition.s_operator) continue;
    if (!Session.ValueExists(kSessionSection, Condition.field)) return false;
    return op.Passes(Session.ReadString(kSessionSection, Condition.field, ""), Condition.value);
  }
  return false;
}

// Checks the conditions in order and stops at the first that fails. Each
// passing condition's value is appended to the body on a line of its own.
// Returns whether all passed.
bool CheckSessionConditions(const std::vector<TSessionCondJson>& Conditions,
                            const TSessionFile& Session, THTTPResponse& PRESPONSE) {
  for (const TSessionCondJson& condition : Conditions) {
    if (!ConditionPasses(condition, Session)) return false;
    PRESPONSE.SetContent(PRESPONSE.Content() + condition.value);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Running the method.

// Steps between the conditions and the answer: starts the JSON document and,
// for a method with a statement, connects, binds and executes it. There is no
// database access layer yet, so a statement is answered like a failed
// connection: logged, status 500, and the answer of an empty result.
void RunMethod(const TMethodJson& METHOD, TDispatchState& STATE, THTTPResponse& PRESPONSE) {
  STATE.RES_JSON = "{\"Result\":[";
  if (METHOD.sql.empty()) return;
  WriteLog("Error", "Route", "Database access is not available");
  PRESPONSE.Code = 500;  // the code only: the code text stays as it is
}

// Opens the caller's session file, checks the conditions and runs the
// method. The session file is released on return. Returns false after
// answering 403.
bool RunGuardedMethod(const TDispatchContext& Context, const TMethodJson& METHOD,
                      const std::string& ASESSIONFILENAME, TDispatchState& STATE,
                      THTTPResponse& PRESPONSE) {
  STATE.SESS_COND_PASSED = true;
  const TSessionFile SESSION(SessionFilePath(Context.Config.SessionPath, ASESSIONFILENAME));
  STATE.SESS_COND_PASSED = CheckSessionConditions(METHOD.session_conditions, SESSION, PRESPONSE);
  if (!STATE.SESS_COND_PASSED) {
    PRESPONSE.Code = 403;
    PRESPONSE.CodeText = "Forbidden";
    return false;
  }
  PRESPONSE.Code = 200;
  RunMethod(METHOD, STATE, PRESPONSE);
  return true;
}

// ---------------------------------------------------------------------------
// The answer.

// Sets body and content type by `return`; any other value keeps both (the
// condition values then form the body).
void WriteAnswerBody(const TActionJson& Action, const TDispatchState& STATE,
                     THTTPResponse& PRESPONSE) {
  if (Action.return_ == "json") {
    PRESPONSE.ContentType = "application/json";
    PRESPONSE.SetContent(STATE.RES_JSON +
                         "], \"Affected\": " + std::to_string(STATE.ROWS_AFFECTED) + "}");
  } else if (Action.return_ == "html") {
    PRESPONSE.ContentType = "text/html; charset=UTF-8";
    PRESPONSE.SetContent(STATE.VIEW_PART1 + STATE.VIEW_INNER + STATE.VIEW_PART2);
  }
}

// Writes the answer and sends it: an empty read under not_found_on_empty is
// answered 404, with the configured 404 page when there is one.
void BuildAnswer(const TDispatchContext& Context, const TActionJson& Action,
                 const TDispatchState& STATE, THTTPResponse& PRESPONSE) {
  WriteAnswerBody(Action, STATE, PRESPONSE);
  if (STATE.EMPTY_RESULT && Action.not_found_on_empty) {
    PRESPONSE.Code = 404;
    PRESPONSE.CodeText = "Not Found";
    if (!Context.Config.File404.empty()) {
      ServeFile(Context.BaseDir + Context.Config.File404, PRESPONSE, false);
    }
  }
  if (!PRESPONSE.Sent()) PRESPONSE.Send();
}

}  // namespace

void DispatchRoute(const TDispatchContext& Context, const THTTPRequest& PREQUEST,
                   THTTPResponse& PRESPONSE, const std::string& ASESSIONFILENAME,
                   const TRouteJson& AROUTE, const TRequestVars* REQUESTVARS) {
  (void)REQUESTVARS;  // read by parameter binding
  const TMethodJson* METHOD = SelectMethod(AROUTE, PREQUEST, PRESPONSE);
  if (METHOD == nullptr) return;
  TDispatchState STATE;
  if (!RunGuardedMethod(Context, *METHOD, ASESSIONFILENAME, STATE, PRESPONSE)) {
    PRESPONSE.Send();
    return;
  }
  BuildAnswer(Context, METHOD->action, STATE, PRESPONSE);
}

}  // namespace tesk
