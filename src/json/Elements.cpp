#include "src/json/Elements.h"

#include <type_traits>

namespace json {

class UnknownElement::Imp {
 public:
  virtual ~Imp() = default;
  virtual Imp* Clone() const = 0;
  virtual bool Compare(const Imp& other) const = 0;
  virtual void Accept(ConstVisitor& visitor) const = 0;
  virtual void Accept(Visitor& visitor) = 0;
};

class UnknownElement::CastVisitor : public Visitor {
 public:
  void Visit(Array&) override {}
  void Visit(Object&) override {}
  void Visit(Number&) override {}
  void Visit(String&) override {}
  void Visit(Boolean&) override {}
  void Visit(Null&) override {}
};

class UnknownElement::ConstCastVisitor : public ConstVisitor {
 public:
  void Visit(const Array&) override {}
  void Visit(const Object&) override {}
  void Visit(const Number&) override {}
  void Visit(const String&) override {}
  void Visit(const Boolean&) override {}
  void Visit(const Null&) override {}
};

template <typename T>
class UnknownElement::CastVisitor_T : public CastVisitor {
 public:
  using CastVisitor::Visit;
  void Visit(T& value) override { element = &value; }
  T* element = nullptr;
};

template <typename T>
class UnknownElement::ConstCastVisitor_T : public ConstCastVisitor {
 public:
  using ConstCastVisitor::Visit;
  void Visit(const T& value) override { element = &value; }
  const T* element = nullptr;
};

template <typename T>
class UnknownElement::Imp_T : public Imp {
 public:
  explicit Imp_T(const T& value) : value_(value) {}
  explicit Imp_T(T&& value) : value_(std::move(value)) {}

  Imp* Clone() const override { return new Imp_T<T>(value_); }

  bool Compare(const Imp& other) const override {
    ConstCastVisitor_T<T> cast;
    other.Accept(cast);
    return cast.element && value_ == *cast.element;
  }

  void Accept(ConstVisitor& visitor) const override { visitor.Visit(value_); }
  void Accept(Visitor& visitor) override { visitor.Visit(value_); }

 private:
  T value_;
};

namespace {

// A Null has no data, so every Null element can share one value and one
// implementation instead of allocating its own: documents are mostly made of
// elements that start Null and are filled in place.
Null sharedNull;
const UnknownElement::Imp& SharedNullImp();

}  // namespace

UnknownElement::UnknownElement() = default;
UnknownElement::UnknownElement(const UnknownElement& other)
    : imp_(other.imp_ ? other.imp_->Clone() : nullptr) {}
// The moved-from element is left Null.
UnknownElement::UnknownElement(UnknownElement&& other) noexcept : imp_(std::move(other.imp_)) {}
UnknownElement::UnknownElement(const Object& object) : imp_(new Imp_T<Object>(object)) {}
UnknownElement::UnknownElement(const Array& array) : imp_(new Imp_T<Array>(array)) {}
UnknownElement::UnknownElement(const Number& number) : imp_(new Imp_T<Number>(number)) {}
UnknownElement::UnknownElement(const Boolean& boolean) : imp_(new Imp_T<Boolean>(boolean)) {}
UnknownElement::UnknownElement(const String& string) : imp_(new Imp_T<String>(string)) {}
UnknownElement::UnknownElement(const Null&) {}
UnknownElement::UnknownElement(std::string text) : imp_(new Imp_T<String>(String(std::move(text)))) {}
UnknownElement::UnknownElement(const char* text) : imp_(new Imp_T<String>(String(std::string(text)))) {}
UnknownElement::UnknownElement(double number) : imp_(new Imp_T<Number>(Number(number))) {}
UnknownElement::UnknownElement(int number) : imp_(new Imp_T<Number>(Number(number))) {}
UnknownElement::UnknownElement(bool boolean) : imp_(new Imp_T<Boolean>(Boolean(boolean))) {}
UnknownElement::~UnknownElement() = default;

UnknownElement& UnknownElement::operator=(UnknownElement other) noexcept {
  imp_.swap(other.imp_);
  return *this;
}

template <typename T>
const T& UnknownElement::CastTo() const {
  ConstCastVisitor_T<T> cast;
  Accept(cast);
  if (!cast.element) throw Exception("Bad cast");
  return *cast.element;
}

template <typename T>
T& UnknownElement::ConvertTo() {
  if constexpr (std::is_same_v<T, Null>) {
    imp_.reset();
    return sharedNull;
  } else {
    CastVisitor_T<T> cast;
    if (imp_) imp_->Accept(cast);
    if (!cast.element) {
      imp_.reset(new Imp_T<T>(T()));
      imp_->Accept(cast);
    }
    return *cast.element;
  }
}

const Object& UnknownElement::AsObject() const { return CastTo<Object>(); }
const Array& UnknownElement::AsArray() const { return CastTo<Array>(); }
const String& UnknownElement::AsString() const { return CastTo<String>(); }
const Number& UnknownElement::AsNumber() const { return CastTo<Number>(); }
const Boolean& UnknownElement::AsBoolean() const { return CastTo<Boolean>(); }

Object& UnknownElement::MakeObject() { return ConvertTo<Object>(); }
Array& UnknownElement::MakeArray() { return ConvertTo<Array>(); }
String& UnknownElement::MakeString() { return ConvertTo<String>(); }
Number& UnknownElement::MakeNumber() { return ConvertTo<Number>(); }
Boolean& UnknownElement::MakeBoolean() { return ConvertTo<Boolean>(); }
Null& UnknownElement::MakeNull() { return ConvertTo<Null>(); }

void UnknownElement::Accept(ConstVisitor& visitor) const {
  const Imp& imp = imp_ ? *imp_ : SharedNullImp();
  imp.Accept(visitor);
}

void UnknownElement::Accept(Visitor& visitor) {
  if (imp_)
    imp_->Accept(visitor);
  else
    visitor.Visit(sharedNull);
}

bool UnknownElement::operator==(const UnknownElement& other) const {
  const Imp& mine = imp_ ? *imp_ : SharedNullImp();
  return mine.Compare(other.imp_ ? *other.imp_ : SharedNullImp());
}

namespace {

const UnknownElement::Imp& SharedNullImp() {
  static const UnknownElement::Imp_T<Null> imp{Null()};
  return imp;
}

}  // namespace

Object::iterator Object::Find(const std::string& name) {
  for (auto it = members_.begin(); it != members_.end(); ++it)
    if (it->name == name) return it;
  return members_.end();
}

Object::const_iterator Object::Find(const std::string& name) const {
  for (auto it = members_.begin(); it != members_.end(); ++it)
    if (it->name == name) return it;
  return members_.end();
}

Object::iterator Object::Insert(const Member& member) { return Insert(Member(member), end()); }

Object::iterator Object::Insert(const Member& member, iterator where) {
  return Insert(Member(member), where);
}

Object::iterator Object::Insert(Member&& member, iterator where) {
  if (Find(member.name) != members_.end())
    throw Exception("Object member already exists: " + member.name);
  return members_.insert(where, std::move(member));
}

UnknownElement& Object::operator[](const std::string& name) {
  auto it = Find(name);
  if (it == members_.end()) it = members_.insert(members_.end(), Member(name));
  return it->element;
}

}  // namespace json
