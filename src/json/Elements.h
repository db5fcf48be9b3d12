#pragma once

#include <bit>
#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Members in insertion order, names unique. Larger objects keep an index by
// name beside the list, so that look-ups and inserts do not scan every member;
// a member's name is therefore never changed in place (erase and insert it).
class Object {
 public:
  struct Member {
    Member(std::string name_ = std::string(), UnknownElement element_ = UnknownElement())
        : name(std::move(name_)), element(std::move(element_)) {}
    bool operator==(const Member& other) const { return name == other.name && element == other.element; }

    std::string name;
    UnknownElement element;
  };

  using Members = std::list<Member>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  Object();
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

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

  // Moves every member of `other` to the end, in its order, leaving `other`
  // empty. Throws Exception("Object member already exists: <name>") and moves
  // nothing when a name is taken.
  void Append(Object&& other);

  iterator Erase(iterator where);
  void Clear();

  // The member's element; appends a Null member when there is none.
  UnknownElement& operator[](const std::string& name);

  bool operator==(const Object& other) const { return members_ == other.members_; }

 private:
  class Index;

  // Smaller objects, by far the most common, are scanned: a scan of a few
  // dozen names is short, and the index would cost them more memory than the
  // members themselves.
  static constexpr size_t kIndexFrom = 128;

  const_iterator Lookup(const std::string& name) const;
  void Indexed(iterator member);
  void Reindex();

  Members members_;
  std::unique_ptr<Index> index_;
};

// Elements appended at the end and iterated in order. They are kept in blocks
// of 4, 8, 16, ... elements: appending never moves an element, so a reference
// returned by Append stays good, and a short array costs a few words instead
// of a double-ended queue's fixed page.
class Array {
 public:
  template <typename Element>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = UnknownElement;
    using difference_type = std::ptrdiff_t;
    using pointer = Element*;
    using reference = Element&;

    Iterator() = default;
    Iterator(const Array* array, size_t index) : array_(array), index_(index) {}
    // An iterator converts to a const one.
    operator Iterator<const Element>() const { return {array_, index_}; }

    reference operator*() const { return array_->At(index_); }
    pointer operator->() const { return &array_->At(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }
    bool operator!=(const Iterator& other) const { return index_ != other.index_; }

   private:
    const Array* array_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = Iterator<UnknownElement>;
  using const_iterator = Iterator<const UnknownElement>;

  Array() = default;
  Array(const Array& other);
  Array(Array&& other) noexcept = default;
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept = default;
  ~Array() = default;

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  UnknownElement& operator[](size_t index) { return At(index); }
  const UnknownElement& operator[](size_t index) const { return At(index); }

  UnknownElement& Append(const UnknownElement& element) { return Append(UnknownElement(element)); }
  UnknownElement& Append(UnknownElement&& element);
  void Clear() {
    blocks_.clear();
    size_ = 0;
  }

  bool operator==(const Array& other) const;

 private:
  static constexpr size_t kFirstBlock = 4;

  // Block k holds kFirstBlock << k elements, starting at element (kFirstBlock << k) - kFirstBlock.
  UnknownElement& At(size_t index) const {
    const size_t shifted = index + kFirstBlock;
    const int block = std::bit_width(shifted) - std::bit_width(kFirstBlock);
    return blocks_[static_cast<size_t>(block)][shifted - (kFirstBlock << block)];
  }

  std::vector<std::unique_ptr<UnknownElement[]>> blocks_;
  size_t size_ = 0;
};

}  // namespace json
