#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "src/json/Exception.h"
#include "src/json/Visitor.h"

namespace json {

// One value of a string, number or boolean, compared by that value.
template <typename T>
class TrivialType_T {
 public:
  TrivialType_T(const T& value = T()) : value_(value) {}
  TrivialType_T(T&& value) : value_(std::move(value)) {}

  operator T&() { return value_; }
  operator const T&() const { return value_; }
  T& Value() { return value_; }
  const T& Value() const { return value_; }

  bool operator==(const TrivialType_T& other) const { return value_ == other.value_; }

 private:
  T value_;
};

class Null {
 public:
  bool operator==(const Null&) const { return true; }
};

// One value of any of the six kinds. Owns its implementation, and with it the
// whole sub-tree; copies are deep. A Null element holds no implementation.
class UnknownElement {
 public:
  UnknownElement();
  UnknownElement(const UnknownElement& other);
  UnknownElement(UnknownElement&& other) noexcept;
  UnknownElement(const Object& object);
  UnknownElement(const Array& array);
  UnknownElement(const Number& number);
  UnknownElement(const Boolean& boolean);
  UnknownElement(const String& string);
  UnknownElement(const Null& null);
  // Plain values, so that element = "text" or element = 1.5 pick the kind one expects
  // (a string literal would otherwise convert to bool).
  UnknownElement(std::string text);
  UnknownElement(const char* text);
  UnknownElement(double number);
  UnknownElement(int number);
  UnknownElement(bool boolean);
  ~UnknownElement();

  UnknownElement& operator=(UnknownElement other) noexcept;

  // Read-only access; throws Exception("Bad cast") for another kind.
  const Object& AsObject() const;
  const Array& AsArray() const;
  const String& AsString() const;
  const Number& AsNumber() const;
  const Boolean& AsBoolean() const;

  // Modifiable access; turns the element into the kind's default value when it
  // holds another kind.
  Object& MakeObject();
  Array& MakeArray();
  String& MakeString();
  Number& MakeNumber();
  Boolean& MakeBoolean();
  Null& MakeNull();

  void Accept(ConstVisitor& visitor) const;
  void Accept(Visitor& visitor);

  bool operator==(const UnknownElement& other) const;

  class Imp;
  template <typename T>
  class Imp_T;
  class CastVisitor;
  class ConstCastVisitor;
  template <typename T>
  class CastVisitor_T;
  template <typename T>
  class ConstCastVisitor_T;

 private:
  template <typename T>
  const T& CastTo() const;
  template <typename T>
  T& ConvertTo();

  std::unique_ptr<Imp> imp_;
};

// Members in insertion order, names unique; look-up by name is a linear scan.
class Object {
 public:
  struct Member {
    Member(std::string name_ = std::string(), UnknownElement element_ = UnknownElement())
        : name(std::move(name_)), element(std::move(element_)) {}
    bool operator==(const Member& other) const {
      return name == other.name && element == other.element;
    }

    std::string name;
    UnknownElement element;
  };

  using Members = std::list<Member>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  size_t Size() const { return members_.size(); }
  bool Empty() const { return members_.empty(); }

  iterator Find(const std::string& name);
  const_iterator Find(const std::string& name) const;

  // Throws Exception("Object member already exists: <name>").
  iterator Insert(const Member& member);
  iterator Insert(const Member& member, iterator where);
  iterator Insert(Member&& member, iterator where);

  iterator Erase(iterator where) { return members_.erase(where); }
  void Clear() { members_.clear(); }

  // The member's element; appends a Null member when there is none.
  UnknownElement& operator[](const std::string& name);

  bool operator==(const Object& other) const { return members_ == other.members_; }

 private:
  Members members_;
};

class Array {
 public:
  using Elements = std::deque<UnknownElement>;
  using iterator = Elements::iterator;
  using const_iterator = Elements::const_iterator;

  iterator begin() { return elements_.begin(); }
  iterator end() { return elements_.end(); }
  const_iterator begin() const { return elements_.begin(); }
  const_iterator end() const { return elements_.end(); }
  size_t Size() const { return elements_.size(); }
  bool Empty() const { return elements_.empty(); }

  UnknownElement& operator[](size_t index) { return elements_[index]; }
  const UnknownElement& operator[](size_t index) const { return elements_[index]; }

  UnknownElement& Append(const UnknownElement& element) {
    elements_.push_back(element);
    return elements_.back();
  }
  UnknownElement& Append(UnknownElement&& element) {
    elements_.push_back(std::move(element));
    return elements_.back();
  }
  void Clear() { elements_.clear(); }

  bool operator==(const Array& other) const { return elements_ == other.elements_; }

 private:
  Elements elements_;
};

}  // namespace json
