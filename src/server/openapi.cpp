/*
 * Writes an OpenAPI 3.1 document for compiled routes as hand-assembled JSON text. OpenApiDocument
 * picks one plan per url, and PathItem turns each plan into path parameters plus one operation per
 * enabled method. Parameters, request bodies and responses come from the compiled field plans and
 * the route's method definitions. The JSON helpers each return a finished value, so results nest
 * directly as members of Object and Array. The two answer schemas in Components are reached
 * through Ref.
 */
#include "server/openapi.h"

#include <map>
#include <set>
#include <string_view>

#include "config/urlmatch.h"
#include "routes/binding.h"
#include "routes/jsonhelper.h"
#include "routes/routeplan.h"

namespace tesk {

namespace {

// ---------------------------------------------------------------------------
// Writing JSON text: each function returns one complete value.

using TMembers = std::vector<std::pair<std::string, std::string>>;

std::string Text(std::string_view text) { return '"' + Escape(text) + '"'; }

std::string Object(const TMembers& members) {
  std::string json = "{";
  for (const auto& [name, value] : members) {
    // The text is just { until a member is added, so a comma goes before every member but the
    // first.
    if (json.size() > 1) json += ',';
    json += Text(name) + ':' + value;
  }
  return json + '}';
}

std::string Array(const std::vector<std::string>& items) {
  std::string json = "[";
  for (const std::string& item : items) {
    if (json.size() > 1) json += ',';
    json += item;
  }
  return json + ']';
}

std::string Ref(std::string_view schema) {
  return Object({{"$ref", Text("#/components/schemas/" + std::string(schema))}});
}

// The content member of a body of mediaType described by schema.
std::string Content(const char* mediaType, const std::string& schema) {
  return Object({{mediaType, Object({{"schema", schema}})}});
}

// ---------------------------------------------------------------------------
// Routes.

// "/api/books/:id" as "/api/books/{id}": each ":" starts a variable that
// runs up to the next "/".
std::string PathTemplate(const std::string& url) {
  std::string path;
  bool inVariable = false;
  for (char c : url) {
    if (c == ':') {
      path += '{';
      inVariable = true;
    } else {
      if (inVariable && c == '/') {
        path += '}';
        inVariable = false;
      }
      path += c;
    }
  }
  // A variable at the end of the url has no / after it and is closed here: /a/:x/:y becomes
  // /a/{x}/{y}.
  return inVariable ? path + '}' : path;
}

// The schema of a request value by what the compiled field makes of it. An
// unbound field's placeholder stays NULL whatever is sent: any text will do.
std::string FieldSchema(const TFieldPlan& field) {
  // The kind comes from the field's conversion, so the schema states what the statement receives.
  // Unbound, Text and Md5 fields all accept any string.
  switch (EscapeKindOf(field.Convert)) {
    case TEscapeKind::Integer:
      return Object({{"type", Text("integer")}, {"format", Text("int32")}});
    case TEscapeKind::Boolean:
      return Object({{"type", Text("boolean")}});
    case TEscapeKind::Unbound:
    case TEscapeKind::Text:
    case TEscapeKind::Md5:
      break;
  }
  return Object({{"type", Text("string")}});
}

std::string FieldDescription(const TFieldPlan& field) {
  switch (EscapeKindOf(field.Convert)) {
    case TEscapeKind::Unbound:
      return "ignored: its escape word is unknown, so the value stays NULL";
    case TEscapeKind::Text:
      break;
    case TEscapeKind::Md5:
      return "bound as the MD5 digest of the value";
    case TEscapeKind::Integer:
      return "a 32-bit integer; an empty or malformed value binds -1";
    case TEscapeKind::Boolean:
      return "true or false (or a number: 0 is false)";
  }
  return "bound as text";
}

// The request fields of a method: neither session values nor URL
// variables, each name once.
std::vector<const TFieldPlan*> RequestFields(const TMethodPlan& plan) {
  std::vector<const TFieldPlan*> fields;
  std::set<std::string> seen;
  for (const TFieldPlan& field : plan.Fields) {
    if (field.Origin.Source != TFieldOrigin::TSource::Request) continue;
    // insert's second member is false for a repeated name, so only the first field of each name is
    // described.
    if (seen.insert(field.Name).second) fields.push_back(&field);
  }
  return fields;
}

std::string QueryParameters(const std::vector<const TFieldPlan*>& fields) {
  std::vector<std::string> parameters;
  for (const TFieldPlan* field : fields) {
    parameters.push_back(Object({{"name", Text(field->Name)},
                                 {"in", Text("query")},
                                 {"description", Text(FieldDescription(*field))},
                                 {"schema", FieldSchema(*field)}}));
  }
  return Array(parameters);
}

// POST reads its fields from a form body.
std::string FormBody(const std::vector<const TFieldPlan*>& fields) {
  TMembers properties;
  for (const TFieldPlan* field : fields) {
    properties.emplace_back(field->Name, FieldSchema(*field));
  }
  const std::string schema = Object({{"type", Text("object")}, {"properties", Object(properties)}});
  return Object({{"content", Content("application/x-www-form-urlencoded", schema)}});
}

// What the method reads from the caller's session, in words.
std::string SessionNote(const TMethodPlan& method) {
  std::string note;
  for (const TFieldPlan& field : method.Fields) {
    if (field.Origin.Source != TFieldOrigin::TSource::Session) continue;
    // Keys are joined in field order: session keys user and role give Reads the session values:
    // user, role. With no session field the note is empty, and Operation leaves it out.
    note += note.empty() ? "Reads the session values: " : ", ";
    note += field.Origin.Key;
  }
  return note.empty() ? note : note + ".";
}

std::string ConditionsText(const TMethodJson& method) {
  // Called only when conditions exist. Each condition is its field, s_operator and value joined by
  // spaces, and conditions are linked with and.
  std::string text = "Forbidden unless the session has ";
  for (size_t i = 0; i < method.session_conditions.size(); ++i) {
    const TSessionCondJson& condition = method.session_conditions[i];
    if (i > 0) text += " and ";
    text += condition.field + " " + condition.s_operator + " " + condition.value;
  }
  return text + ".";
}

// A response with a body of mediaType described by schema.
std::string ResponseWithBody(const std::string& description, const char* mediaType,
                             const std::string& schema) {
  return Object({{"description", Text(description)}, {"content", Content(mediaType, schema)}});
}

std::string SuccessResponse(const TMethodPlan& method) {
  if (method.Answer == TAnswerForm::Json) {
    if (method.JsonValues == TJsonValues::Native) {
      return ResponseWithBody("The rows, values with their database types", "application/json",
                              Ref("TypedAnswer"));
    }
    return ResponseWithBody("The rows, every value as a string", "application/json",
                            Ref("TextAnswer"));
  }
  if (method.Answer == TAnswerForm::Html) {
    return ResponseWithBody("The page made from the view " + method.View, "text/html",
                            Object({{"type", Text("string")}}));
  }
  // An answer form other than Json or Html is described without a body.
  return Object({{"description", Text("The values of the session conditions")}});
}

std::string Responses(const TMethodJson& method, const TMethodPlan& plan) {
  // 200 is always present. 403 is added only for a method with session conditions, and 404 only
  // when an empty result is answered as not found.
  TMembers responses = {{"200", SuccessResponse(plan)}};
  if (!method.session_conditions.empty()) {
    responses.emplace_back("403", Object({{"description", Text(ConditionsText(method))}}));
  }
  if (plan.NotFoundOnEmpty) {
    responses.emplace_back("404", Object({{"description", Text("The statement found no row")}}));
  }
  return Object(responses);
}

std::string OperationId(const char* verb, const std::string& url) {
  std::string id = verb;
  for (char c : url) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (word) {
      // Each run of other characters becomes one underscore: get with /api/books/:id gives
      // get_api_books_id, because /: makes a single _.
      id += c;
    } else if (id.back() != '_') {
      id += '_';
    }
  }
  while (id.back() == '_') id.pop_back();
  return id;
}

std::string Operation(const char* verb, const std::string& url, const TMethodJson& method,
                      const TMethodPlan& plan) {
  TMembers members = {{"operationId", Text(OperationId(verb, url))}};
  const std::string note = SessionNote(plan);
  if (!note.empty()) members.emplace_back("description", Text(note));
  const std::vector<const TFieldPlan*> fields = RequestFields(plan);
  // A post request's fields are described as a form body, and every other verb's fields as query
  // parameters. A method without request fields gets neither.
  if (std::string_view(verb) == "post") {
    if (!fields.empty()) members.emplace_back("requestBody", FormBody(fields));
  } else if (!fields.empty()) {
    members.emplace_back("parameters", QueryParameters(fields));
  }
  members.emplace_back("responses", Responses(method, plan));
  return Object(members);
}

std::string PathItem(const TRoutePlan& plan) {
  const TRouteJson& route = plan.Definition;
  TMembers members;
  std::vector<std::string> variables;
  // Path variables apply to every method of the url, so they are declared once at the path level,
  // each required and typed as a string.
  for (const std::string& name : PatternVariables(route.url)) {
    variables.push_back(Object({{"name", Text(name)},
                                {"in", Text("path")},
                                {"required", "true"},
                                {"schema", Object({{"type", Text("string")}})}}));
  }
  if (!variables.empty()) members.emplace_back("parameters", Array(variables));
  const auto methods = route.Methods();
  for (size_t i = 0; i < methods.size(); ++i) {
    const auto& [verb, method] = methods[i];
    // plan.Methods follows the order of route.Methods(), so a verb's definition and plan share the
    // index i. Disabled methods are left out of the path.
    if (plan.Methods[i].Enabled) {
      members.emplace_back(verb, Operation(verb, route.url, *method, plan.Methods[i]));
    }
  }
  return Object(members);
}

// {"Result": [row, ...], "Affected": n} with rows of the given values.
std::string AnswerSchema(const std::string& value) {
  // Each row is an object whose members, the column names, can have any name and take the given
  // value schema.
  const std::string row = Object({{"type", Text("object")}, {"additionalProperties", value}});
  return Object(
      {{"type", Text("object")},
       {"required", Array({Text("Result"), Text("Affected")})},
       {"properties", Object({{"Result", Object({{"type", Text("array")}, {"items", row}})},
                              {"Affected", Object({{"type", Text("integer")}})}})}});
}

std::string Components() {
  const std::string typedValue =
      Object({{"type", Array({Text("string"), Text("number"), Text("boolean"), Text("null")})}});
  return Object(
      {{"schemas", Object({{"TextAnswer", AnswerSchema(Object({{"type", Text("string")}}))},
                           {"TypedAnswer", AnswerSchema(typedValue)}})}});
}

}  // namespace

std::string OpenApiDocument(const std::vector<const TRoutePlan*>& routes) {
  std::map<std::string, const TRoutePlan*> byUrl;
  std::vector<std::string> order;
  for (const TRoutePlan* route : routes) {
    const std::string& url = route->Definition.url;
    // A url seen again keeps its first place but takes the later plan: for urls /x, /y, /x the
    // paths are /x then /y, and /x is described by the third plan.
    if (byUrl.find(url) == byUrl.end()) order.push_back(url);
    byUrl[url] = route;
  }
  TMembers paths;
  // Keys are the path templates, in order of each url's first appearance.
  for (const std::string& url : order) paths.emplace_back(PathTemplate(url), PathItem(*byUrl[url]));
  return Object({{"openapi", Text("3.1.0")},
                 {"info", Object({{"title", Text("Tesk routes")}, {"version", Text("1")}})},
                 {"paths", Object(paths)},
                 {"components", Components()}}) +
         "\n";
}

}  // namespace tesk
