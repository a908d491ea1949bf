// The lenient JSON reader and the JSON binding that fills configuration and
// route objects from JSON text.
//
// The reader accepts standard JSON plus: single-quoted strings, unquoted member
// names, true/false/null in any letter case, one trailing comma in an object,
// numbers that begin with a point, and any text after the top-level value.
// Every document error is reported as a TJsonError whose message names the
// line and position (see json.cpp for the exact texts).
//
// Binding: a bindable class has
//   static constexpr const char* ClassName = "TSomething";
//   void Bind(TJsonBinder& binder);   // one binder call per property
// and BindJson(text, target) fills it. Conversion failures of single members
// are ignored; only document errors throw.
//
// Thread safety: parsing and binding touch only their arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tesk {

// A document error; what() is the exact message that callers log. token()
// is the document text the message quotes (a token, a character, a class
// name), so that a caller can hide it when the document holds secrets.
class TJsonError : public std::runtime_error {
 public:
  explicit TJsonError(const std::string& message, std::string token = "")
      : std::runtime_error(message), token_(std::move(token)) {}
  const std::string& Token() const { return token_; }
  // The message for a document that holds secrets (the reload secret, a
  // database password): the quoted token may be one, so a token longer than
  // one character is written as "***". Line and position still tell where
  // the fault is.
  std::string MessageHidingToken() const;

 private:
  std::string token_;
};

struct TJsonMember;

class TJsonValue {
 public:
  enum class TKind { Null, Boolean, Integer, Real, String, Array, Object };

  TKind Kind = TKind::Null;
  // Where the value starts: the line (from 1) and the number of characters
  // before it on that line, as in document error messages.
  int Line = 0;
  int Pos = 0;
  bool BoolValue = false;
  int64_t IntValue = 0;              // Integer (a number without fraction or exponent that fits)
  double RealValue = 0.0;            // Real
  std::string Text;                  // String value
  std::vector<TJsonValue> Items;     // Array
  std::vector<TJsonMember> Members;  // Object, in document order

  // The last member named name (exact, case-sensitive), or nullptr.
  const TJsonValue* Member(const std::string& name) const;
};

// One member of an object value. A named type rather than std::pair: a pair
// with an incomplete half inside TJsonValue's own declaration does not build
// with every standard library.
struct TJsonMember {
  std::string Name;
  TJsonValue Value;
};

// Parses text (already normalised to LF line ends). Throws TJsonError.
TJsonValue ParseJson(const std::string& text);

// The collection array of member name of object: the member itself when it
// is an array, its "Items" member when it is an object holding an array,
// nullptr otherwise.
const TJsonValue* CollectionArrayOf(const TJsonValue& object, const char* name);

// Places in a document, for reports: binding ignores what it cannot use, so
// a lookup that finds nothing gives nullptr (a problem without a place).
// Member name of object.
const TJsonValue* MemberOf(const TJsonValue* object, const char* name);
// Element index of collection name of object, as binding reads it.
const TJsonValue* ItemOf(const TJsonValue* object, const char* name, size_t index);
// The first of the places that exists.
const TJsonValue* FirstOf(std::initializer_list<const TJsonValue*> places);

// Fills one object's properties from a JSON object value.
class TJsonBinder {
 public:
  explicit TJsonBinder(const TJsonValue& object) : object_(object) {}

  void Text(const char* name, std::string& field);
  void UInt16(const char* name, uint16_t& field);
  void Int64(const char* name, int64_t& field);
  void Boolean(const char* name, bool& field);
  // A JSON array: items is emptied and refilled with its string elements;
  // elements of other kinds are skipped. Any other value leaves items as it was.
  void TextList(const char* name, std::vector<std::string>& items);

  // A JSON object binds recursively into nested; any other value is ignored.
  template <typename T>
  void Object(const char* name, T& nested) {
    const TJsonValue* value = object_.Member(name);
    if (value && value->Kind == TJsonValue::TKind::Object) {
      TJsonBinder inner(*value);
      nested.Bind(inner);
    }
  }

  // A JSON array, or an object whose "Items" is an array: items is emptied and
  // refilled, stopping at the first element that is not an object. Any other
  // value leaves items as it was.
  template <typename T>
  void Collection(const char* name, std::vector<T>& items) {
    const TJsonValue* array = CollectionArrayOf(object_, name);
    if (!array) return;
    items.clear();
    for (const TJsonValue& element : array->Items) {
      if (element.Kind != TJsonValue::TKind::Object) break;
      TJsonBinder inner(element);
      items.emplace_back().Bind(inner);
    }
  }

 private:
  const TJsonValue& object_;
};

// Checks that document is an object (else throws the " : ..." messages naming
// className) and hands bind a binder on it.
void BindJsonDocument(const TJsonValue& document, const char* className,
                      const std::function<void(TJsonBinder&)>& bind);

// Parses text completely, then binds it into target. On a document error
// throws TJsonError and leaves target untouched.
template <typename T>
void BindJson(const std::string& text, T& target) {
  TJsonValue document = ParseJson(text);
  BindJsonDocument(document, T::ClassName, [&target](TJsonBinder& binder) { target.Bind(binder); });
}

}  // namespace tesk
