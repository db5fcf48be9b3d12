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

int64_t TruncateToInt64(double value) {
  const double v = std::trunc(value);
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; anything at or beyond it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

template <typename Kind, typename Out, typename Convert>
bool ReadArray(const Object& object, const std::string& name, std::vector<Out>& out, Convert convert) {
  const Array* array = Member<Array>(object, name);
  if (!array) return false;
  out.clear();
  for (const UnknownElement& element : *array)
    if (const Kind* value = As<Kind>(element)) out.push_back(convert(value->Value()));
  return array->Empty() || !out.empty();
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

bool GetInt(const Object& object, const std::string& name, int32_t& out) {
  const Number* value = Member<Number>(object, name);
  if (!value) return false;
  // A plain cast of an out-of-range double is undefined; saturate instead.
  const double v = std::trunc(value->Value());
  if (std::isnan(v))
    out = 0;
  else if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    out = std::numeric_limits<int32_t>::min();
  else if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    out = std::numeric_limits<int32_t>::max();
  else
    out = static_cast<int32_t>(v);
  return true;
}

bool GetBool(const Object& object, const std::string& name, bool& out) {
  const Boolean* value = Member<Boolean>(object, name);
  if (!value) return false;
  out = value->Value();
  return true;
}

bool GetInt64(const Object& object, const std::string& name, int64_t& out) {
  const Number* value = Member<Number>(object, name);
  if (!value) return false;
  out = TruncateToInt64(value->Value());
  return true;
}

const Object* GetObject(const Object& object, const std::string& name) { return Member<Object>(object, name); }

const Array* GetArray(const Object& object, const std::string& name) { return Member<Array>(object, name); }

bool GetStringArray(const Object& object, const std::string& name, std::vector<std::string>& out) {
  return ReadArray<String>(object, name, out, [](const std::string& v) { return v; });
}

bool GetNumberArray(const Object& object, const std::string& name, std::vector<double>& out) {
  return ReadArray<Number>(object, name, out, [](double v) { return v; });
}

bool GetInt64Array(const Object& object, const std::string& name, std::vector<int64_t>& out) {
  return ReadArray<Number>(object, name, out, &TruncateToInt64);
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
