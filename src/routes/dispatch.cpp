#include "routes/dispatch.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "http/session.h"
#include "http/sessionfile.h"
#include "http/staticfile.h"
#include "routes/binding.h"
#include "routes/jsonhelper.h"
#include "routes/view.h"
#include "util/log.h"
#include "util/textutil.h"

namespace tesk {

namespace {

// Error texts may quote request values and span lines; the log record
// stays one line.
void LogRouteError(const std::string& prefix, const std::string& what) {
  TryWriteLog("Error", "Route", prefix + ControlCharsAsBlanks(what));
}

void LogRouteError(const std::string& prefix, const std::exception& error) {
  LogRouteError(prefix, std::string(error.what()));
}

// ---------------------------------------------------------------------------
// Verb selection.

// The definition for the request's verb, or nullptr after answering 405: an
// unknown verb sets the code only, a disabled one the code text as well.
const TMethodPlan* SelectMethod(const TRoutePlan& route, const THTTPRequest& request,
                                THTTPResponse& response) {
  const TMethodPlan* method = route.MethodFor(request.Method);
  if (method == nullptr) {
    response.Code = 405;
    response.Send();
    return nullptr;
  }
  if (!method->Enabled) {
    response.Code = 405;
    response.CodeText = "Method Not Allowed";
    response.Send();
    return nullptr;
  }
  return method;
}

// ---------------------------------------------------------------------------
// Session conditions.

// Whether one condition holds for the session. Every operator needs the key
// to exist; an unknown operator never passes.
bool ConditionPasses(const TConditionPlan& condition, const TSessionFile& session) {
  if (condition.Test == nullptr || !session.ValueExists(kSessionSection, condition.Field)) {
    return false;
  }
  return condition.Test(session.ReadString(kSessionSection, condition.Field, ""), condition.Value);
}

// Checks the conditions in order and stops at the first that fails. Each
// passing condition's value is appended to the body on a line of its own.
// Returns whether all passed.
bool CheckSessionConditions(const std::vector<TConditionPlan>& conditions,
                            const TSessionFile& session, THTTPResponse& response) {
  for (const TConditionPlan& condition : conditions) {
    if (!ConditionPasses(condition, session)) return false;
    response.SetContent(response.Content() + condition.Value);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Running the statement.

// The body of a JSON or HTML answer, written into the response while the
// rows are read, so that a large result goes out as it grows (see
// THTTPResponse::AppendContent). What comes before the rows is written with
// the first row or at the end, whichever comes first: until then the
// answer may still become a 404. Any other return keeps the body as it is.
class TAnswerBody {
 public:
  TAnswerBody(TAnswerForm form, THTTPResponse& response) : form_(form), response_(response) {}

  // piece: a row object of the JSON document, or the view's repeated block
  // for one row.
  void AddRow(const TViewTemplate& view, std::string_view piece) {
    Begin(view);
    if (form_ == TAnswerForm::Json && rows_++ > 0) response_.AppendContent(",");
    response_.AppendContent(piece);
  }

  void End(const TViewTemplate& view, int64_t affected) {
    Begin(view);
    if (form_ == TAnswerForm::Json) {
      response_.AppendContent("], \"Affected\": " + std::to_string(affected) + "}");
    } else if (form_ == TAnswerForm::Html) {
      response_.AppendContent(view.Part2);
    }
  }

 private:
  void Begin(const TViewTemplate& view) {
    if (begun_) return;
    begun_ = true;
    if (form_ == TAnswerForm::Json) {
      response_.ContentType = "application/json";
      response_.SetContent("");
      response_.AppendContent("{\"Result\":[");
    } else if (form_ == TAnswerForm::Html) {
      response_.ContentType = "text/html; charset=UTF-8";
      response_.SetContent("");
      response_.AppendContent(view.Part1);
    }
  }

  const TAnswerForm form_;
  THTTPResponse& response_;
  bool begun_ = false;
  size_t rows_ = 0;
};

// What one call builds for its answer; nothing outlives the call.
struct TAnswerParts {
  TAnswerParts(TAnswerForm form, THTTPResponse& response) : body(form, response) {}
  int64_t rows_affected = 0;  // the "Affected" number of the JSON answer
  bool empty_result = false;  // a read produced no row
  TViewTemplate view;
  TAnswerBody body;
};

// A field's value for the statement (none: leave the parameter NULL), or
// the error reading it gave.
struct TFieldValue {
  const TFieldPlan* Field = nullptr;
  std::optional<TDbValue> Value;
  std::optional<std::string> Error;
};

// What running the statement gave: a read's rows or a write's count, or the
// error text.
struct TRunResult {
  std::unique_ptr<TDbRows> Rows;
  int64_t Affected = 0;
  std::optional<std::string> Error;
  std::optional<std::string> PrepareError;  // see TDbPrepareError
};

// Runs a method's statement for one call: connects, binds, executes, and
// releases the statement when it goes away. The connection lease is the
// caller's, so that the connection goes back (and is reset) only after the
// answer went out.
//
// A statement that runs is prepared together with its run, one database
// round trip fewer. What the call logs and answers stays as if it had been
// prepared on connecting: a rejected statement is a connection error, and
// the field errors come after it and before the run's.
class TStatementRun {
 public:
  TStatementRun(const TDispatchContext& context, const TMethodPlan& method,
                const THTTPRequest& request, TRequestSession& session,
                const TRequestVars* requestVars, THTTPResponse& response, TAnswerParts& answer,
                std::optional<TConnectionLease>& lease)
      : context_(context),
        method_(method),
        request_(request),
        session_(session),
        requestVars_(requestVars),
        response_(response),
        answer_(answer),
        lease_(lease) {}

  void Run() {
    const bool read = method_.Execute == TExecute::Read;
    const bool runs = method_.Execute != TExecute::Nothing;
    Connect(runs ? TDbQuery::TPrepare::OnRun : TDbQuery::TPrepare::Now, read);
    const std::vector<TFieldValue> fields = ReadFields();
    std::vector<std::string> fieldErrors = BindFields(fields);
    if (!runs) {  // any other word prepares and binds but runs nothing
      LogFieldErrors(fieldErrors);
      return;
    }
    TRunResult result = Send(read);
    if (result.PrepareError) {
      ConnectFailed(*result.PrepareError);
      query_ = TDbQuery();  // nothing prepared: every field misses its parameter
      fieldErrors = BindFields(fields);
      result = Send(read);
    }
    LogFieldErrors(fieldErrors);
    if (read) {
      Read(result);
    } else {
      Write(result);
    }
  }

 private:
  // A connection error is logged and answered 500; binding and execution
  // then fail on their own and log that too. A statement that runs takes
  // the end of its transaction along (a read is rolled back, a write
  // committed).
  void Connect(TDbQuery::TPrepare when, bool read) {
    if (context_.Config.DB.driver.empty()) {
      TryWriteLog("Warn", "Route", "DB driver is not specified");
    }
    try {
      lease_.emplace(context_.Databases, context_.Databases.Acquire());
      (*lease_)->StartTransaction();
      if (when == TDbQuery::TPrepare::OnRun) {
        (*lease_)->EndWithNextRun(read ? TDbConnection::TRunEnd::Rollback
                                       : TDbConnection::TRunEnd::Commit);
      }
      query_ = TDbQuery(**lease_, method_.Statement, when);
    } catch (const TDbPoolTimeout&) {
      TryWriteLog("Error", "Route", "DB pool timeout");
      CountDbError(TDbErrorKind::PoolTimeout);
      response_.Code = 503;
      response_.CodeText = "Service Unavailable";
    } catch (const std::exception& error) {
      ConnectFailed(error.what());
    }
  }

  void ConnectFailed(const std::string& what) {
    Failed();
    CountDbError(TDbErrorKind::Connect);
    LogRouteError("DB connection error: ", what);
    response_.Code = 500;  // the code only: the code text stays as it is
  }

  std::vector<TFieldValue> ReadFields() const {
    std::vector<TFieldValue> fields;
    for (const TFieldPlan& field : method_.Fields) {
      TFieldValue& entry = fields.emplace_back();
      entry.Field = &field;
      try {
        std::string text = FieldValue(field.Origin, request_, session_.File, requestVars_);
        if (field.Convert != nullptr) entry.Value = field.Convert(text);
      } catch (const std::exception& error) {
        entry.Error = error.what();
      }
    }
    return fields;
  }

  // Sets the parameters; returns the field errors to log, in field order.
  std::vector<std::string> BindFields(const std::vector<TFieldValue>& fields) {
    std::vector<std::string> errors;
    for (const TFieldValue& field : fields) {
      if (field.Error) {
        errors.push_back(*field.Error);
      } else if (field.Value) {
        try {
          query_.SetParameterAt(field.Field->Parameter, field.Field->Name, *field.Value);
        } catch (const std::exception& error) {
          errors.push_back(error.what());
        }
      }
    }
    return errors;
  }

  static void LogFieldErrors(const std::vector<std::string>& errors) {
    for (const std::string& error : errors) LogRouteError("Fields error: ", error);
  }

  // Runs the statement; what failed is logged by the caller.
  TRunResult Send(bool read) {
    TRunResult result;
    try {
      if (read) {
        result.Rows = query_.Open();
      } else {
        result.Affected = query_.Execute();
      }
    } catch (const TDbPrepareError& error) {
      result.PrepareError = error.what();
    } catch (const std::exception& error) {
      result.Error = error.what();
    }
    return result;
  }

  void Read(TRunResult& result) {
    answer_.empty_result = true;
    if (!result.Rows) {
      Failed();
      CountDbError(TDbErrorKind::Read);
      LogRouteError("Database read error: ", result.Error.value_or(""));
      return;
    }
    try {
      if (method_.Answer == TAnswerForm::Html) ReadView();
      WalkRows(*result.Rows);
    } catch (const TResponseWriteError&) {
      throw;  // the client went away: the read stops, the request fails
    } catch (const std::exception& error) {
      Failed();
      CountDbError(TDbErrorKind::Read);
      LogRouteError("Database read error: ", error);
    }
  }

  void WalkRows(TDbRows& rows) {
    bool firstRow = true;
    std::vector<std::string> values;
    while (!rows.Eof()) {
      answer_.empty_result = false;
      values.clear();
      for (size_t i = 0; i < rows.Columns().size(); ++i) values.push_back(rows.Value(i));
      if (method_.SessionSet == TSessionSet::FirstRow && firstRow) {
        firstRow = false;
        StoreInSession(rows.Columns(), values);
      }
      if (method_.Answer == TAnswerForm::Json) {
        answer_.body.AddRow(answer_.view, RowObject(rows, values));
      } else if (method_.Answer == TAnswerForm::Html) {
        answer_.body.AddRow(answer_.view,
                            RenderViewRow(answer_.view.Repeat, rows.Columns(), values,
                                          method_.ViewValues == TViewValues::HtmlEscaped));
      }
      if (!Advance(rows)) return;
    }
  }

  // False after logging a failure to move on; the rows read so far stand.
  bool Advance(TDbRows& rows) {
    try {
      rows.Next();
      return true;
    } catch (const std::exception& error) {
      Failed();
      CountDbError(TDbErrorKind::Read);
      LogRouteError("Reading next: ", error);
      return false;
    }
  }

  void StoreInSession(const std::vector<std::string>& columns,
                      const std::vector<std::string>& values) {
    TSessionFile::TKeyValues pairs;
    for (size_t i = 0; i < columns.size(); ++i) pairs.emplace_back(columns[i], values[i]);
    if (method_.SessionRenew) {
      // A new identifier at login keeps one planted before it from being
      // logged in.
      RenewSession(context_.Config, session_, kSessionSection, pairs, response_);
    } else if (!session_.Store->Store(session_, kSessionSection, pairs)) {
      // A concurrent request renewed the session (or it expired, or was
      // removed): writing would bring the ended identifier back. The
      // answer still goes out; the values are dropped.
      TryWriteLog("Warn", "Route", "Session ended meanwhile; the values of session_set not stored");
    }
  }

  // A row object is added whole, so the document stays well-formed whatever
  // fails after it.
  std::string RowObject(const TDbRows& rows, const std::vector<std::string>& values) const {
    const std::vector<std::string>& columns = rows.Columns();
    const bool native = method_.JsonValues == TJsonValues::Native;
    std::string object = "{";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) object += ',';
      object += '"' + Escape(columns[i]) + "\":";
      object += native ? JsonValue(rows.Typed(i)) : '"' + Escape(values[i]) + '"';
    }
    object += '}';
    return object;
  }

  // A template that cannot be read leaves the page empty; the rows are
  // still walked.
  void ReadView() {
    const std::string path = context_.BaseDir + method_.View;
    try {
      answer_.view = ReadViewTemplate(path);
      if (answer_.view.Malformed) {
        TryWriteLog("Error", "Route",
                    "Template error: \"[repeat]\" without \"[/repeat]\" in " + path +
                        "; the block runs to the end");
      }
    } catch (const std::exception& error) {
      LogRouteError("Template read error: ", error);
    }
  }

  void Write(const TRunResult& result) {
    if (result.Error) {
      Failed();
      CountDbError(TDbErrorKind::Write);
      LogRouteError("Database write error: ", *result.Error);
      return;
    }
    try {
      (*lease_)->Commit();
      answer_.rows_affected = result.Affected;
    } catch (const std::exception& error) {
      Failed();
      CountDbError(TDbErrorKind::Write);
      LogRouteError("Database write error: ", error);
    }
  }

  // A connection on which anything failed is not used again.
  void Failed() {
    if (lease_) lease_->MarkFailed();
  }

  void CountDbError(TDbErrorKind kind) const {
    if (context_.DbErrors != nullptr) context_.DbErrors->Add(kind);
  }

  const TDispatchContext& context_;
  const TMethodPlan& method_;
  const THTTPRequest& request_;
  TRequestSession& session_;
  const TRequestVars* requestVars_;
  THTTPResponse& response_;
  TAnswerParts& answer_;
  std::optional<TConnectionLease>& lease_;  // outlives the statement
  TDbQuery query_;
};

// Checks the conditions on the caller's session and runs the method's
// statement. Returns false after setting 403.
bool RunGuardedMethod(const TDispatchContext& context, const TMethodPlan& method,
                      const THTTPRequest& request, TRequestSession& session,
                      const TRequestVars* requestVars, THTTPResponse& response,
                      TAnswerParts& answer, std::optional<TConnectionLease>& lease) {
  if (!CheckSessionConditions(method.Conditions, session.File, response)) {
    response.Code = 403;
    response.CodeText = "Forbidden";
    return false;
  }
  response.Code = 200;
  if (method.Statement) {
    TStatementRun(context, method, request, session, requestVars, response, answer, lease).Run();
  }
  return true;
}

// ---------------------------------------------------------------------------
// The answer.

// Ends the answer and sends the rest of it: an empty read under
// not_found_on_empty is answered 404, with the configured 404 page when
// there is one (nothing of such an answer went out before).
void SendAnswer(const TDispatchContext& context, const TMethodPlan& method, TAnswerParts& answer,
                THTTPResponse& response) {
  answer.body.End(answer.view, answer.rows_affected);
  if (answer.empty_result && method.NotFoundOnEmpty) {
    response.Code = 404;
    response.CodeText = "Not Found";
    if (!context.Config.File404.empty()) {
      ServeNotFoundPage(context.BaseDir + context.Config.File404, response);
    }
  }
  if (!response.Complete()) response.Send();
}

}  // namespace

void DispatchRoute(const TDispatchContext& context, const THTTPRequest& request,
                   THTTPResponse& response, TRequestSession& session, const TRoutePlan& route,
                   const TRequestVars* requestVars) {
  const TMethodPlan* method = SelectMethod(route, request, response);
  if (method == nullptr) return;
  // Given back after the answer is sent, so that resetting the connection
  // adds nothing to the answer's time.
  std::optional<TConnectionLease> lease;
  TAnswerParts answer(method->Answer, response);
  if (!RunGuardedMethod(context, *method, request, session, requestVars, response, answer, lease)) {
    response.Send();
    return;
  }
  SendAnswer(context, *method, answer, response);
}

}  // namespace tesk
