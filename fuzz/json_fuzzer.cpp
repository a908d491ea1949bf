// Fuzzes the lenient JSON reader and the binding of configuration and route
// files. The input is a whole file, read the way the server reads one (lines
// joined with LF). Every document error must come out as a TJsonError, the
// same one from the reader and from the binding, and must leave the target
// object untouched; any object must bind.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/configjson.h"
#include "config/json.h"
#include "config/routejson.h"
#include "fuzzinput.h"
#include "util/helputils.h"

namespace {

using tesk::fuzz::Require;

// Values no document can produce by accident, to see whether a failed
// binding wrote anything.
constexpr uint16_t kUntouchedPort = 4242;
constexpr const char* kUntouchedText = "untouched";

// The file text as the server's file reader returns it.
std::string AsReadFromFile(std::string_view raw) {
  std::string text;
  for (const std::string& line : tesk::SplitLines(raw)) {
    text += line;
    text += '\n';
  }
  return text;
}

// The reader's error message, or nothing when text parses.
std::optional<std::string> ParseError(const std::string& text) {
  try {
    tesk::ParseJson(text);
    return std::nullopt;
  } catch (const tesk::TJsonError& error) {
    Require(*error.what() != '\0', "a document error without a message");
    return std::string(error.what());
  }
}

// Binds text into target, whose check untouched() must still hold after a
// document error. Returns the error message, or nothing.
template <typename T, typename TUntouched>
std::optional<std::string> Bind(const std::string& text, T& target, TUntouched untouched) {
  try {
    tesk::BindJson(text, target);
    return std::nullopt;
  } catch (const tesk::TJsonError& error) {
    Require(untouched(), "a document error changed the bound object");
    return std::string(error.what());
  }
}

void CheckBindings(const std::string& text) {
  const std::optional<std::string> parseError = ParseError(text);

  tesk::TConfigJson config;
  config.Port = kUntouchedPort;
  config.DB.user = kUntouchedText;
  const std::optional<std::string> configError = Bind(text, config, [&config] {
    return config.Port == kUntouchedPort && config.DB.user == kUntouchedText &&
           config.PublicPath.empty() && config.SessionLifeTime == 0;
  });

  tesk::TRouteJson route;
  route.url = kUntouchedText;
  route.get.sql = kUntouchedText;
  const std::optional<std::string> routeError = Bind(text, route, [&route] {
    return route.url == kUntouchedText && route.get.sql == kUntouchedText && !route.get.enabled &&
           route.post.fields.empty();
  });

  // A reader error is the binding's error; a document that reads but is no
  // object fails both bindings, naming each class.
  if (parseError) {
    Require(configError == parseError && routeError == parseError,
            "binding reports another error than the reader");
  } else {
    Require(configError.has_value() == routeError.has_value(),
            "one class binds a document the other refuses");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckBindings(AsReadFromFile(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
