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
const T* Member(const Object& object, const std::string& name) {
  auto it = object.Find(name);
  if (it == object.end()) return nullptr;
  KindVisitor<T> visitor;
  it->element.Accept(visitor);
  return visitor.found;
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

}  // namespace json
