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
//   void Bind(TJsonBinder& Binder);   // one Binder call per property
// and BindJson(Text, Target) fills it. Conversion failures of single members
// are ignored; only document errors throw.
//
// Thread safety: parsing and binding touch only their arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tesk {

// A document error; what() is the exact message that callers log. Token()
// is the document text the message quotes (a token, a character, a class
// name), so that a caller can hide it when the document holds secrets.
class TJsonError : public std::runtime_error {
 public:
  explicit TJsonError(const std::string& Message, std::string Token = "")
      : std::runtime_error(Message), token_(std::move(Token)) {}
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

  // The last member named Name (exact, case-sensitive), or nullptr.
  const TJsonValue* Member(const std::string& Name) const;
};

// One member of an object value. A named type rather than std::pair: a pair
// with an incomplete half inside TJsonValue's own declaration does not build
// with every standard library.
struct TJsonMember {
  std::string Name;
  TJsonValue Value;
};

// Parses Text (already normalised to LF line ends). Throws TJsonError.
TJsonValue ParseJson(const std::string& Text);

// The collection array of member Name of Object: the member itself when it
// is an array, its "Items" member when it is an object holding an array,
// nullptr otherwise.
const TJsonValue* CollectionArrayOf(const TJsonValue& Object, const char* Name);

// Fills one object's properties from a JSON object value.
class TJsonBinder {
 public:
  explicit TJsonBinder(const TJsonValue& Object) : FObject(Object) {}

  void Text(const char* Name, std::string& Field);
  void UInt16(const char* Name, uint16_t& Field);
  void Int64(const char* Name, int64_t& Field);
  void Boolean(const char* Name, bool& Field);

  // A JSON object binds recursively into Nested; any other value is ignored.
  template <typename T>
  void Object(const char* Name, T& Nested) {
    const TJsonValue* value = FObject.Member(Name);
    if (value && value->Kind == TJsonValue::TKind::Object) {
      TJsonBinder inner(*value);
      Nested.Bind(inner);
    }
  }

  // A JSON array, or an object whose "Items" is an array: Items is emptied and
  // refilled, stopping at the first element that is not an object. Any other
  // value leaves Items as it was.
  template <typename T>
  void Collection(const char* Name, std::vector<T>& Items) {
    const TJsonValue* array = CollectionArrayOf(FObject, Name);
    if (!array) return;
    Items.clear();
    for (const TJsonValue& element : array->Items) {
      if (element.Kind != TJsonValue::TKind::Object) break;
      TJsonBinder inner(element);
      Items.emplace_back().Bind(inner);
    }
  }

 private:
  const TJsonValue& FObject;
};

// Checks that Document is an object (else throws the " : ..." messages naming
// ClassName) and binds it into Target.
void BindJsonDocument(const TJsonValue& Document, const char* ClassName,
                      const std::function<void(TJsonBinder&)>& Bind);

// Parses Text completely, then binds it into Target. On a document error
// throws TJsonError and leaves Target untouched.
template <typename T>
void BindJson(const std::string& Text, T& Target) {
  TJsonValue document = ParseJson(Text);
  BindJsonDocument(document, T::ClassName, [&Target](TJsonBinder& Binder) { Target.Bind(Binder); });
}

}  // namespace tesk
