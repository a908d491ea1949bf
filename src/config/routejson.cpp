// Binding of route files and the verb table that selects a method definition.
#include "config/routejson.h"

namespace tesk {

namespace {

// Request method text (compared exactly), the route file member and the
// route member serving it.
struct TVerbEntry {
  const char* Verb;
  const char* Member;
  // Pointer to member, so Bind and Methods reach the same TMethodJson from one table row.
  TMethodJson TRouteJson::*Method;
};

// Table order fixes both the index VerbIndex returns and the order Methods lists, because both
// walk this array: "HEAD" gives 2, and Methods()[2] is ("head", &head).
constexpr TVerbEntry kVerbTable[kVerbCount] = {
    {"GET", "get", &TRouteJson::get},           {"POST", "post", &TRouteJson::post},
    {"HEAD", "head", &TRouteJson::head},        {"OPTIONS", "options", &TRouteJson::options},
    {"PUT", "put", &TRouteJson::put},           {"PATCH", "patch", &TRouteJson::patch},
    {"DELETE", "delete", &TRouteJson::delete_},
};

}  // namespace

std::optional<size_t> VerbIndex(std::string_view verb) {
  for (size_t i = 0; i < kVerbCount; ++i) {
    // Plain string comparison, so "get" or "Get" finds nothing.
    if (verb == kVerbTable[i].Verb) return i;
  }
  return std::nullopt;
}

void TFieldJson::Bind(TJsonBinder& binder) {
  binder.Text("name", name);
  binder.Text("escape", escape);
  binder.Boolean("session_renew", session_renew);
}

void TSessionCondJson::Bind(TJsonBinder& binder) {
  binder.Text("field", field);
  binder.Text("s_operator", s_operator);
  binder.Text("value", value);
}

void TActionJson::Bind(TJsonBinder& binder) {
  binder.Text("return", return_);
  binder.Text("session_set", session_set);
  binder.Text("view", view);
  binder.Boolean("not_found_on_empty", not_found_on_empty);
  binder.Text("escape", escape);
  binder.Boolean("session_renew", session_renew);
  binder.Text("types", types);
}

void TMethodJson::Bind(TJsonBinder& binder) {
  binder.Boolean("enabled", enabled);
  binder.Text("sql", sql);
  binder.Text("execute", execute);
  binder.Collection("fields", fields);
  binder.Collection("session_conditions", session_conditions);
  binder.Object("action", action);
}

void TRouteJson::Bind(TJsonBinder& binder) {
  binder.Text("url", url);
  // The url is bound first, then each verb under its lower-case member name in table order;
  // delete_ is bound as "delete" because the member name comes from the table, not from the field.
  for (const TVerbEntry& verb : kVerbTable) binder.Object(verb.Member, this->*verb.Method);
}

std::vector<std::pair<const char*, const TMethodJson*>> TRouteJson::Methods() const {
  std::vector<std::pair<const char*, const TMethodJson*>> methods;
  for (const TVerbEntry& entry : kVerbTable)
    methods.emplace_back(entry.Member, &(this->*entry.Method));
  return methods;
}

}  // namespace tesk
