// Tests of route file binding and of the verb table of TRouteJson.
#include "config/routejson.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tesk {
namespace {

// Binds into a default-constructed route, so every test starts from the members' default values;
// whatever BindJson throws reaches the calling test unchanged.
TRouteJson BindRoute(const std::string& text) {
  TRouteJson route;
  BindJson(text, route);
  return route;
}

// The seven method definitions with the member name each binds from.
struct TVerbMember {
  const char* JsonName;
  // A pointer to member, so that one loop can read any verb's method from a route with
  // route.*Method, and two entries can be compared to tell whether they name the same member.
  const TMethodJson TRouteJson::*Method;
};

// Seven entries, one per verb member of TRouteJson; the "delete" name binds into the member
// delete_.
const TVerbMember kVerbMembers[] = {
    {"get", &TRouteJson::get},         {"post", &TRouteJson::post}, {"head", &TRouteJson::head},
    {"options", &TRouteJson::options}, {"put", &TRouteJson::put},   {"patch", &TRouteJson::patch},
    {"delete", &TRouteJson::delete_},
};

// With only "url" present, each of the seven methods must keep every default: disabled, empty
// texts, no fields or conditions and an empty action.
TEST(RouteJson, OnlyUrlLeavesEveryVerbDisabledAndEmpty) {
  const char* input = R"({"url": "/user/:id"})";
  TRouteJson route = BindRoute(input);
  EXPECT_EQ(route.url, "/user/:id") << input;
  for (const TVerbMember& verb : kVerbMembers) {
    const TMethodJson& method = route.*verb.Method;
    EXPECT_FALSE(method.enabled) << verb.JsonName;
    EXPECT_EQ(method.sql, "") << verb.JsonName;
    EXPECT_EQ(method.execute, "") << verb.JsonName;
    EXPECT_TRUE(method.fields.empty()) << verb.JsonName;
    EXPECT_TRUE(method.session_conditions.empty()) << verb.JsonName;
    EXPECT_EQ(method.action.return_, "") << verb.JsonName;
    EXPECT_FALSE(method.action.not_found_on_empty) << verb.JsonName;
  }
}

// A route without "url" still binds its verbs; the url stays the empty string.
TEST(RouteJson, MissingUrlIsEmpty) {
  const char* input = R"({"get": {"enabled": true}})";
  TRouteJson route = BindRoute(input);
  EXPECT_EQ(route.url, "") << input;
  EXPECT_TRUE(route.get.enabled) << input;
}

// Catches a verb bound under another verb's name: for each verb, only that method may be filled.
// For example, a "patch" document gives patch.enabled true and patch.sql "SELECT 1", while the
// other six stay disabled with empty sql.
TEST(RouteJson, EveryVerbMemberFillsItsOwnMethod) {
  for (const TVerbMember& verb : kVerbMembers) {
    std::string input = std::string("{\"url\": \"/x\", \"") + verb.JsonName +
                        "\": {\"enabled\": true, \"sql\": \"SELECT 1\"}}";
    TRouteJson route = BindRoute(input);
    for (const TVerbMember& other : kVerbMembers) {
      // Compares the member pointers rather than the names, so the check holds even if two names
      // pointed at one member.
      bool same = other.Method == verb.Method;
      EXPECT_EQ((route.*other.Method).enabled, same) << input << " / " << other.JsonName;
      EXPECT_EQ((route.*other.Method).sql, same ? "SELECT 1" : "")
          << input << " / " << other.JsonName;
    }
  }
}

// Exercises each kind of member at once: plain strings, two arrays of objects and a nested action
// object.
TEST(RouteJson, FullMethodBinds) {
  const char* input = R"({
    "url": "/login",
    "post": {
      "enabled": true,
      "sql": "SELECT id FROM users WHERE name = :name AND pass = :pass",
      "execute": "read",
      "fields": [{"name": "name", "escape": "string"}, {"name": "pass", "escape": "md5"}],
      "session_conditions": [{"field": "role", "s_operator": "!=", "value": "banned"}],
      "action": {"return": "json", "session_set": "RESULT_FIRST_ROW", "view": "v.html",
                 "not_found_on_empty": "TRUE", "session_renew": true}
    }
  })";
  TRouteJson route = BindRoute(input);
  const TMethodJson& post = route.post;
  EXPECT_TRUE(post.enabled) << input;
  EXPECT_EQ(post.sql, "SELECT id FROM users WHERE name = :name AND pass = :pass") << input;
  EXPECT_EQ(post.execute, "read") << input;
  ASSERT_EQ(post.fields.size(), 2u) << input;
  EXPECT_EQ(post.fields[0].name, "name") << input;
  EXPECT_EQ(post.fields[0].escape, "string") << input;
  EXPECT_EQ(post.fields[1].name, "pass") << input;
  EXPECT_EQ(post.fields[1].escape, "md5") << input;
  ASSERT_EQ(post.session_conditions.size(), 1u) << input;
  EXPECT_EQ(post.session_conditions[0].field, "role") << input;
  EXPECT_EQ(post.session_conditions[0].s_operator, "!=") << input;
  EXPECT_EQ(post.session_conditions[0].value, "banned") << input;
  EXPECT_EQ(post.action.return_, "json") << input;
  EXPECT_EQ(post.action.session_set, "RESULT_FIRST_ROW") << input;
  EXPECT_EQ(post.action.view, "v.html") << input;
  // The action's not_found_on_empty was given as the string "TRUE" and still binds to true.
  EXPECT_TRUE(post.action.not_found_on_empty) << input;
  EXPECT_TRUE(post.action.session_renew) << input;
}

struct TEnabledCase {
  const char* Value;
  bool Enabled;
};

// Non-zero numbers (1, 2) and the literal true count as enabled, and 0 and false do not. Of the
// quoted strings, only "TRUE", "true" and "1" count as enabled; "False", "yes" and "on" do not.
// null and an empty array give false.
TEST(RouteJson, EnabledConversions) {
  const TEnabledCase cases[] = {
      {"true", true},  {"TRUE", true},       {"1", true},        {"2", true},
      {"0", false},    {"false", false},     {"\"TRUE\"", true}, {"\"true\"", true},
      {"\"1\"", true}, {"\"False\"", false}, {"\"yes\"", false}, {"\"on\"", false},
      {"null", false}, {"[]", false},
  };
  for (const TEnabledCase& c : cases) {
    // For example, the case {"2", true} builds {"url": "/x", "get": {"enabled": 2}} and expects
    // get.enabled to be true.
    std::string input = std::string("{\"url\": \"/x\", \"get\": {\"enabled\": ") + c.Value + "}}";
    EXPECT_EQ(BindRoute(input).get.enabled, c.Enabled) << input;
  }
}

TEST(RouteJson, VerbMemberThatIsNotAnObjectIsIgnored) {
  // Includes an array that holds an enabled object, to show that only an object value binds a
  // method.
  const char* values[] = {"null", "true", "\"enabled\"", "1", "[{\"enabled\": true}]"};
  for (const char* value : values) {
    std::string input = std::string("{\"url\": \"/x\", \"get\": ") + value + "}";
    EXPECT_FALSE(BindRoute(input).get.enabled) << input;
  }
}

struct TCaseSensitiveCase {
  const char* Input;
};

// Member names are matched case-sensitively at every level: the route, the verb, the method, a
// field item and the action.
TEST(RouteJson, MembersDifferingInCaseAreIgnored) {
  const TCaseSensitiveCase cases[] = {
      {R"({"URL": "/x"})"},
      {R"({"GET": {"enabled": true}})"},
      {R"({"Delete": {"enabled": true}})"},
      {R"({"get": {"Enabled": true}})"},
      {R"({"get": {"Fields": [{"name": "a"}]}})"},
      {R"({"get": {"fields": [{"Name": "a"}]}})"},
      {R"({"get": {"action": {"Return": "json"}}})"},
  };
  for (const TCaseSensitiveCase& c : cases) {
    TRouteJson route = BindRoute(c.Input);
    // Each input either misnames "url" or leaves it out, so the url stays empty in every case.
    EXPECT_EQ(route.url, "") << c.Input;
    for (const TVerbMember& verb : kVerbMembers) {
      const TMethodJson& method = route.*verb.Method;
      EXPECT_FALSE(method.enabled) << c.Input << " / " << verb.JsonName;
      EXPECT_EQ(method.action.return_, "") << c.Input << " / " << verb.JsonName;
      // A field whose name member was ignored is still an item, with an empty name.
      for (const TFieldJson& field : method.fields) EXPECT_EQ(field.name, "") << c.Input;
    }
  }
}

// Names of the fields bound from a "fields" member value.
struct TFieldsCase {
  const char* Value;
  // The expected names in binding order; an empty vector means no item was bound.
  std::vector<std::string> Names;
};

// An array binds its object items in order, and the first item that is not an object ends the
// collection. For example, [{"name": "a"}, "b", {"name": "c"}] yields only "a". An object binds as
// a collection only through an array in its exact "Items" member.
TEST(RouteJson, FieldsCollection) {
  const TFieldsCase cases[] = {
      {R"([{"name": "a"}, {"name": "b"}, {"name": "c"}])", {"a", "b", "c"}},
      {R"([])", {}},
      {R"([{"name": "a"}, "b", {"name": "c"}])", {"a"}},
      {R"([{"name": "a"}, null, {"name": "c"}])", {"a"}},
      {R"(["a", {"name": "b"}])", {}},
      {R"({"Items": [{"name": "a"}, {"name": "b"}]})", {"a", "b"}},
      {R"({"Items": "a"})", {}},
      {R"({"items": [{"name": "a"}]})", {}},
      {R"({"name": "a"})", {}},
      {R"("a")", {}},
      {R"(null)", {}},
  };
  for (const TFieldsCase& c : cases) {
    std::string input = std::string("{\"get\": {\"fields\": ") + c.Value + "}}";
    std::vector<std::string> names;
    // Reads the names in their stored order, so both order and count are checked.
    for (const TFieldJson& field : BindRoute(input).get.fields) names.push_back(field.name);
    EXPECT_EQ(names, c.Names) << input;
  }
}

// A string where an array of conditions is expected binds no conditions.
TEST(RouteJson, SessionConditionsAsStringStayEmpty) {
  const char* input = R"({"get": {"session_conditions": "role = admin"}})";
  EXPECT_TRUE(BindRoute(input).get.session_conditions.empty()) << input;
}

TEST(RouteJson, CollectionIsReplacedNotAppended) {
  // The last "fields" member counts; a non-collection value keeps the items.
  const char* input = R"({"get": {"fields": [{"name": "a"}], "fields": [{"name": "b"}]}})";
  TRouteJson route = BindRoute(input);
  ASSERT_EQ(route.get.fields.size(), 1u) << input;
  EXPECT_EQ(route.get.fields[0].name, "b") << input;

  // Binds into the same route again instead of a fresh one, so the items left by the earlier call
  // are visible.
  const char* again = R"({"get": {"fields": "x"}})";
  BindJson(again, route);
  ASSERT_EQ(route.get.fields.size(), 1u) << again;
  EXPECT_EQ(route.get.fields[0].name, "b") << again;

  const char* replace = R"({"get": {"fields": [{"name": "c"}, {"name": "d"}]}})";
  BindJson(replace, route);
  // Two items rather than three: a later array also replaces what an earlier BindJson call left.
  ASSERT_EQ(route.get.fields.size(), 2u) << replace;
  EXPECT_EQ(route.get.fields[0].name, "c") << replace;
}

// A top-level array cannot bind to a route, and the error message names the class TRouteJson.
TEST(RouteJson, DocumentErrorsUseTheRouteClassName) {
  const char* input = "[{\"url\": \"/x\"}]";
  TRouteJson route;
  try {
    BindJson(input, route);
    // Reached only when BindJson returns without throwing.
    ADD_FAILURE() << "no error for " << input;
  } catch (const TJsonError& error) {
    EXPECT_STREQ(error.what(), " : JSON array cannot be streamed to object of class \"TRouteJson\"")
        << input;
  }
}

struct TVerbCase {
  const char* Verb;
  const TMethodJson TRouteJson::*Expected;  // nullptr when no method is selected
};

// VerbIndex accepts only the seven upper-case verb names exactly as written: lower or mixed case,
// a trailing space, the empty string and other HTTP methods give no index.
TEST(RouteJson, VerbIndexSelectsByExactVerb) {
  const TVerbCase cases[] = {
      {"GET", &TRouteJson::get},
      {"POST", &TRouteJson::post},
      {"HEAD", &TRouteJson::head},
      {"OPTIONS", &TRouteJson::options},
      {"PUT", &TRouteJson::put},
      {"PATCH", &TRouteJson::patch},
      {"DELETE", &TRouteJson::delete_},
      {"get", nullptr},
      {"Get", nullptr},
      {"GET ", nullptr},
      {"", nullptr},
      {"TRACE", nullptr},
      {"CONNECT", nullptr},
  };
  TRouteJson route;
  for (const TVerbCase& c : cases) {
    // The address of the expected member in this same route, so that it can be compared directly
    // with what Methods() returns.
    const TMethodJson* expected = c.Expected ? &(route.*c.Expected) : nullptr;
    const std::optional<size_t> index = VerbIndex(c.Verb);
    // Takes the second part of the Methods() entry at the returned index. Matching it against the
    // member's address checks that VerbIndex and Methods() agree on order for all seven verbs.
    const TMethodJson* selected = index ? route.Methods()[*index].second : nullptr;
    EXPECT_EQ(selected, expected) << "verb: \"" << c.Verb << "\"";
  }
}

}  // namespace
}  // namespace tesk
