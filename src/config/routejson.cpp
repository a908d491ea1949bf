// Binding of route files and the verb table that selects a method definition.
#include "config/routejson.h"

namespace tesk {

namespace {

// Request method text (compared exactly) to the route member serving it.
struct TVerbEntry {
  const char* Verb;
  TMethodJson TRouteJson::*Method;
};

constexpr TVerbEntry kVerbTable[] = {
    {"GET", &TRouteJson::get},         {"POST", &TRouteJson::post}, {"HEAD", &TRouteJson::head},
    {"OPTIONS", &TRouteJson::options}, {"PUT", &TRouteJson::put},   {"PATCH", &TRouteJson::patch},
    {"DELETE", &TRouteJson::delete_},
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
  Binder.Object("get", get);
  Binder.Object("post", post);
  Binder.Object("head", head);
  Binder.Object("options", options);
  Binder.Object("put", put);
  Binder.Object("patch", patch);
  Binder.Object("delete", delete_);
}

const TMethodJson* TRouteJson::MethodFor(const std::string& Verb) const {
  for (const TVerbEntry& entry : kVerbTable) {
    if (Verb == entry.Verb) return &(this->*entry.Method);
  }
  return nullptr;
}

}  // namespace tesk
