#include "src/json/Lookup.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace json {
namespace {

// Remembers the visited value when it is of kind T.
template <typename T>
class KindVisitor : public ConstVisitor {
 public:
  void Visit(const Array& v) override { Take(v); }
  void Visit(const Object& v) override { Take(v); }
  void Visit(const Number& v) override { Take(v); }
  void Visit(const String& v) override { Take(v); }
  void Visit(const Boolean& v) override { Take(v); }
  void Visit(const Null& v) override { Take(v); }
  const T* found = nullptr;

 private:
  template <typename U>
  void Take(const U& v) {
    if constexpr (std::is_same_v<T, U>) found = &v;
  }
};

template <typename T>
const T* As(const UnknownElement& element) {
  KindVisitor<T> visitor;
  element.Accept(visitor);
  return visitor.found;
}

template <typename T>
const T* Member(const Object& object, const std::string& name) {
  auto it = object.Find(name);
  if (it == object.end()) return nullptr;
  return As<T>(it->element);
}

// A Number as an integer of type T, truncated toward zero. False when the
// truncated value does not fit, or is not a number at all: clamped or
// wrapped, it would read as a valid value the document never held.
template <typename T>
bool Truncate(double value, T& out) {
  const double v = std::trunc(value);
  // -2^(n-1) and 2^(n-1) are exact as doubles.
  constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
  if (!(v >= kLow && v < -kLow)) return false;  // NaN fails both
  out = static_cast<T>(v);
  return true;
}

template <typename T>
bool GetInteger(const Object& object, const std::string& name, T& out) {
  const Number* value = Member<Number>(object, name);
  return value && Truncate(value->Value(), out);
}

// Every element of the kind converted, the others skipped. An element that
// does not convert makes the whole array unreadable: dropping it alone would
// move the ones after it to places that are not theirs.
template <typename Kind, typename Out, typename Convert>
bool ReadArray(const Object& object, const std::string& name, std::vector<Out>& out, Convert convert) {
  const Array* array = Member<Array>(object, name);
  if (!array) return false;
  std::vector<Out> values;
  for (const UnknownElement& element : *array) {
    const Kind* value = As<Kind>(element);
    if (!value) continue;
    values.emplace_back();
    if (!convert(value->Value(), values.back())) return false;
  }
  out = std::move(values);
  return array->Empty() || !out.empty();
}

template <typename T>
bool Copy(const T& value, T& out) {
  out = value;
  return true;
}

}  // namespace

bool GetString(const Object& object, const std::string& name, std::string& out) {
  const String* value = Member<String>(object, name);
  if (!value) return false;
  out = value->Value();
  return true;
}

bool GetNumber(const Object& object, const std::string& name, double& out) {
  const Number* value = Member<Number>(object, name);
  if (!value) return false;
  out = value->Value();
  return true;
}

bool GetFloat(const Object& object, const std::string& name, float& out) {
  const Number* value = Member<Number>(object, name);
  if (!value) return false;
  out = static_cast<float>(value->Value());
  return true;
}

bool GetInt(const Object& object, const std::string& name, int32_t& out) { return GetInteger(object, name, out); }

bool GetBool(const Object& object, const std::string& name, bool& out) {
  const Boolean* value = Member<Boolean>(object, name);
  if (!value) return false;
  out = value->Value();
  return true;
}

bool GetInt64(const Object& object, const std::string& name, int64_t& out) { return GetInteger(object, name, out); }

const Object* GetObject(const Object& object, const std::string& name) { return Member<Object>(object, name); }

const Array* GetArray(const Object& object, const std::string& name) { return Member<Array>(object, name); }

bool GetStringArray(const Object& object, const std::string& name, std::vector<std::string>& out) {
  return ReadArray<String>(object, name, out, &Copy<std::string>);
}

bool GetNumberArray(const Object& object, const std::string& name, std::vector<double>& out) {
  return ReadArray<Number>(object, name, out, &Copy<double>);
}

bool GetInt64Array(const Object& object, const std::string& name, std::vector<int64_t>& out) {
  return ReadArray<Number>(object, name, out, &Truncate<int64_t>);
}

bool GetStringMap(const Object& object, const std::string& name, std::map<std::string, std::string>& out) {
  const Object* member = Member<Object>(object, name);
  if (!member) return false;
  out.clear();
  for (const Object::Member& m : *member) {
    const String* text = As<String>(m.element);
    if (!text) return false;
    out[m.name] = text->Value();
  }
  return true;
}

bool GetLink(const Object& object, const std::string& name, std::string& out) {
  const Object* member = Member<Object>(object, name);
  return member && GetString(*member, "link", out);
}

bool GetFirstString(const Object& object, std::string& name, std::string& text) {
  if (object.Empty()) return false;
  const Object::Member& first = *object.begin();
  const String* value = As<String>(first.element);
  if (!value) return false;
  name = first.name;
  text = value->Value();
  return true;
}

}  // namespace json
