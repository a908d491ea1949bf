// The route definition classes filled from a route file by BindJson:
// TRouteJson owns seven TMethodJson (one per verb); a method owns its fields,
// its session conditions and its action. Values are stored as written.
//
// Thread safety: built by one thread, then shared read-only (see routetable.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/json.h"

namespace tesk {

// One statement parameter.
struct TFieldJson {
  static constexpr const char* ClassName = "TFieldJson";
  std::string name;
  std::string escape;
  // The session moves to a new identifier when session_set stores the row.
  bool session_renew = false;
  void Bind(TJsonBinder& binder);
};

// One condition on a session value.
struct TSessionCondJson {
  static constexpr const char* ClassName = "TSessionCondJson";
  std::string field;
  std::string s_operator;
  std::string value;
  void Bind(TJsonBinder& binder);
};

// What a method answers with.
struct TActionJson {
  static constexpr const char* ClassName = "TActionJson";
  std::string return_;  // JSON member "return"
  std::string session_set;
  std::string view;
  bool not_found_on_empty = false;
  // "html": values inserted into a view are HTML-escaped; anything else
  // inserts them as they are.
  std::string escape;
  // The session moves to a new identifier when session_set stores the row.
  bool session_renew = false;
  // "native": a JSON answer keeps the database types (numbers, booleans,
  // null); anything else answers every value as a string.
  std::string types;
  void Bind(TJsonBinder& binder);
};

// One verb of a route.
struct TMethodJson {
  static constexpr const char* ClassName = "TMethodJson";
  bool enabled = false;
  std::string sql;
  std::string execute;
  std::vector<TFieldJson> fields;
  std::vector<TSessionCondJson> session_conditions;
  TActionJson action;
  void Bind(TJsonBinder& binder);
};

// The number of verbs a route defines.
inline constexpr size_t kVerbCount = 7;

// The place in TRouteJson::Methods() of the method that serves a request
// method text, compared exactly ("GET" selects get, ...); nothing for any
// other text, lower-case verbs included.
std::optional<size_t> VerbIndex(std::string_view verb);

struct TRouteJson {
  static constexpr const char* ClassName = "TRouteJson";
  std::string url;
  TMethodJson get;
  TMethodJson post;
  TMethodJson head;
  TMethodJson options;
  TMethodJson put;
  TMethodJson patch;
  TMethodJson delete_;  // JSON member "delete"
  void Bind(TJsonBinder& binder);

  // Every verb's route file member name ("get", "post", ...) with its
  // definition, in the order of the verb table.
  std::vector<std::pair<const char*, const TMethodJson*>> Methods() const;
};

}  // namespace tesk
