// Binding of route files and the verb table that selects a method definition.
#include "config/routejson.h"

namespace tesk {

namespace {

// Request method text (compared exactly), the route file member and the
// route member serving it.
struct TVerbEntry {
  const char* Verb;
  const char* Member;
  TMethodJson TRouteJson::*Method;
};

constexpr TVerbEntry kVerbTable[] = {
    {"GET", "get", &TRouteJson::get},           {"POST", "post", &TRouteJson::post},
    {"HEAD", "head", &TRouteJson::head},        {"OPTIONS", "options", &TRouteJson::options},
    {"PUT", "put", &TRouteJson::put},           {"PATCH", "patch", &TRouteJson::patch},
    {"DELETE", "delete", &TRouteJson::delete_},
};

}  // namespace

void TFieldJson::Bind(TJsonBinder& Binder) {
  Binder.Text("name", name);
  Binder.Text("escape", escape);
}

void TSessionCondJson::Bind(TJsonBinder& Binder) {
  Binder.Text("field", field);
  Binder.Text("s_operator", s_operator);
  Binder.Text("value", value);
}

void TActionJson::Bind(TJsonBinder& Binder) {
  Binder.Text("return", return_);
  Binder.Text("session_set", session_set);
  Binder.Text("view", view);
  Binder.Boolean("not_found_on_empty", not_found_on_empty);
  Binder.Text("escape", escape);
}

void TMethodJson::Bind(TJsonBinder& Binder) {
  Binder.Boolean("enabled", enabled);
  Binder.Text("sql", sql);
  Binder.Text("execute", execute);
  Binder.Collection("fields", fields);
  Binder.Collection("session_conditions", session_conditions);
  Binder.Object("action", action);
}

void TRouteJson::Bind(TJsonBinder& Binder) {
  Binder.Text("url", url);
  for (const TVerbEntry& verb : kVerbTable) Binder.Object(verb.Member, this->*verb.Method);
}

const TMethodJson* TRouteJson::MethodFor(const std::string& Verb) const {
  for (const TVerbEntry& entry : kVerbTable) {
    if (Verb == entry.Verb) return &(this->*entry.Method);
  }
  return nullptr;
}

std::vector<std::pair<const char*, const TMethodJson*>> TRouteJson::Methods() const {
  std::vector<std::pair<const char*, const TMethodJson*>> methods;
  for (const TVerbEntry& entry : kVerbTable)
    methods.emplace_back(entry.Member, &(this->*entry.Method));
  return methods;
}

}  // namespace tesk
