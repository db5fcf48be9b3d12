/*
 * Implements the JSON value tree: an element that holds one of six kinds, and the object and array
 * containers built from elements. An element owns a type-erased implementation, and typed access
 * works by double dispatch: a cast visitor is accepted and keeps a pointer only when the overload
 * for its own kind is called. A Null has no implementation, so code that needs one falls back on a
 * shared Null. An object's optional name index has to follow its member list through each change,
 * while an array grows by whole blocks and leaves its elements in place.
 */
#include "src/json/Elements.h"

#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace json {

// The kind-specific part of an element behind one interface. Clone returns a new object that the
// caller must take ownership of.
class UnknownElement::Imp {
 public:
  virtual ~Imp() = default;
  virtual Imp* Clone() const = 0;
  virtual bool Compare(const Imp& other) const = 0;
  virtual void Accept(ConstVisitor& visitor) const = 0;
  virtual void Accept(Visitor& visitor) = 0;
};

// Ignores all six kinds, so a subclass overrides just the one it looks for and stays empty-handed
// on the rest.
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

// Tells whether an element holds a T: the pointer stays null unless Visit is called with that
// kind. The using declaration keeps the other overloads visible, which the override would
// otherwise hide.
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

  // Another kind leaves the cast empty, so values of different kinds compare unequal without an
  // exception.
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
UnknownElement::UnknownElement(const UnknownElement& other) : imp_(other.imp_ ? other.imp_->Clone() : nullptr) {}
// The moved-from element is left Null.
UnknownElement::UnknownElement(UnknownElement&& other) noexcept : imp_(std::move(other.imp_)) {}
UnknownElement::UnknownElement(const Object& object) : imp_(new Imp_T<Object>(object)) {}
UnknownElement::UnknownElement(const Array& array) : imp_(new Imp_T<Array>(array)) {}
UnknownElement::UnknownElement(const Number& number) : imp_(new Imp_T<Number>(number)) {}
UnknownElement::UnknownElement(const Boolean& boolean) : imp_(new Imp_T<Boolean>(boolean)) {}
UnknownElement::UnknownElement(const String& string) : imp_(new Imp_T<String>(string)) {}
// Leaves imp_ empty, so an explicit Null is stored just like a default-constructed element.
UnknownElement::UnknownElement(const Null&) {}
UnknownElement::UnknownElement(std::string text) : imp_(new Imp_T<String>(String(std::move(text)))) {}
UnknownElement::UnknownElement(const char* text) : imp_(new Imp_T<String>(String(std::string(text)))) {}
UnknownElement::UnknownElement(double number) : imp_(new Imp_T<Number>(Number(number))) {}
UnknownElement::UnknownElement(int number) : imp_(new Imp_T<Number>(Number(number))) {}
UnknownElement::UnknownElement(bool boolean) : imp_(new Imp_T<Boolean>(Boolean(boolean))) {}
UnknownElement::~UnknownElement() = default;

// The parameter already holds its own copy or the moved value, so the swap cannot fail, and the
// old tree dies with the parameter. That order also allows assigning an element from inside its
// own sub-tree.
UnknownElement& UnknownElement::operator=(UnknownElement other) noexcept {
  imp_.swap(other.imp_);
  return *this;
}

template <typename T>
const T& UnknownElement::CastTo() const {
  // Going through Accept covers a Null element too: the shared Null is visited, the cast stays
  // empty and the exception follows.
  ConstCastVisitor_T<T> cast;
  Accept(cast);
  if (!cast.element) throw Exception("Bad cast");
  return *cast.element;
}

// Returns the held value when the kind matches. Otherwise the old value is destroyed, and
// references into it dangle.
template <typename T>
T& UnknownElement::ConvertTo() {
  if constexpr (std::is_same_v<T, Null>) {
    // A Null has no data, so no element can affect another through the shared one returned here.
    imp_.reset();
    return sharedNull;
  } else {
    CastVisitor_T<T> cast;
    if (imp_) imp_->Accept(cast);
    if (!cast.element) {
      imp_.reset(new Imp_T<T>(T()));
      // The new implementation visits a T, so this second pass fills in the pointer that the first
      // one left null.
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

// SharedNullImp is const and cannot take a mutable visitor, so the shared value is visited
// directly.
void UnknownElement::Accept(Visitor& visitor) {
  if (imp_)
    imp_->Accept(visitor);
  else
    visitor.Visit(sharedNull);
}

bool UnknownElement::operator==(const UnknownElement& other) const {
  // Filling in the shared Null on both sides makes two Nulls equal and a Null different from other
  // kinds.
  const Imp& mine = imp_ ? *imp_ : SharedNullImp();
  return mine.Compare(other.imp_ ? *other.imp_ : SharedNullImp());
}

namespace {

const UnknownElement::Imp& SharedNullImp() {
  // Built on first use, so it is ready even when another file's static initialisation compares or
  // visits a Null.
  static const UnknownElement::Imp_T<Null> imp{Null()};
  return imp;
}

}  // namespace

// The keys are views of the names inside the list's nodes. An entry must therefore go before its
// node does, and a name must not change while it is indexed.
class Object::Index : public std::unordered_map<std::string_view, Object::iterator> {};

Object::Object() = default;
// The index cannot be copied along, since its views and iterators point into the other object's
// list; it is built anew over the copied members.
Object::Object(const Object& other) : members_(other.members_) {
  if (other.index_) Reindex();
}
// A list's nodes move with it, so the index's iterators stay good.
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  // The full copy is made first, so an exception while copying leaves this object as it was.
  if (this != &other) *this = Object(other);
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

Object::const_iterator Object::Lookup(const std::string& name) const {
  if (index_) {
    auto found = index_->find(name);
    return found == index_->end() ? members_.end() : const_iterator(found->second);
  }
  for (auto it = members_.begin(); it != members_.end(); ++it)
    if (it->name == name) return it;
  return members_.end();
}

// Call this once the member is in the list. The size then counts it, so the 128th member triggers
// the build, and Reindex picks that member up with the others.
void Object::Indexed(iterator member) {
  if (index_)
    index_->emplace(member->name, member);
  else if (members_.size() >= kIndexFrom)
    Reindex();
}

void Object::Reindex() {
  index_ = std::make_unique<Index>();
  index_->reserve(members_.size());
  for (auto it = members_.begin(); it != members_.end(); ++it) index_->emplace(it->name, it);
}

Object::iterator Object::Find(const std::string& name) {
  // An empty erase turns the const iterator back into a mutable one without a walk.
  const const_iterator found = Lookup(name);
  return members_.erase(found, found);
}

Object::const_iterator Object::Find(const std::string& name) const { return Lookup(name); }

Object::iterator Object::Insert(const Member& member) { return Insert(Member(member), end()); }

Object::iterator Object::Insert(const Member& member, iterator where) { return Insert(Member(member), where); }

Object::iterator Object::Insert(Member&& member, iterator where) {
  // Checked before the move, so a refused member is still intact for the caller.
  if (Lookup(member.name) != members_.end()) throw Exception("Object member already exists: " + member.name);
  iterator it = members_.insert(where, std::move(member));
  Indexed(it);
  return it;
}

void Object::Append(Object&& other) {
  if (&other == this || other.Empty()) return;
  if (members_.empty()) {
    // With nothing to clash, list and index are taken over whole. Erase keeps an index even when
    // the last member goes, so the swap may hand other a leftover one, which Clear drops.
    members_.swap(other.members_);
    index_.swap(other.index_);
    other.Clear();
    return;
  }
  // All names are checked before anything moves; a clash halfway through the splice would leave
  // both objects changed.
  for (const Member& member : other.members_)
    if (Lookup(member.name) != members_.end()) throw Exception("Object member already exists: " + member.name);
  iterator first = other.members_.begin();
  // Splicing relinks the nodes without copying them, so first stays valid and marks where the new
  // members begin.
  members_.splice(members_.end(), other.members_);
  other.index_.reset();
  // If the first call builds the index, it already covers the whole list, and the later calls find
  // their names present and change nothing. With 5 members plus 200, that is what happens.
  for (iterator it = first; it != members_.end(); ++it) Indexed(it);
}

Object::iterator Object::Erase(iterator where) {
  // The entry goes first because its key views the name that erasing the node frees. The iterator
  // must point at a member, not at the end.
  if (index_) index_->erase(where->name);
  return members_.erase(where);
}

void Object::Clear() {
  index_.reset();
  members_.clear();
}

// The reference stays good while other members come and go, because list nodes do not move.
UnknownElement& Object::operator[](const std::string& name) {
  auto it = Find(name);
  if (it == members_.end()) {
    it = members_.insert(members_.end(), Member(name));
    Indexed(it);
  }
  return it->element;
}

Array::Array(const Array& other) {
  for (const UnknownElement& element : other) Append(element);
}

Array& Array::operator=(const Array& other) {
  if (this != &other) *this = Array(other);
  return *this;
}

UnknownElement& Array::Append(UnknownElement&& element) {
  // With n blocks the capacity is (4 << n) - 4, so 0, 4, 12, 28 and so on. The thirteenth element
  // finds size 12 equal to the capacity of two blocks and adds one of 16. Growing the vector moves
  // the block pointers, not the elements.
  const size_t capacity = (kFirstBlock << blocks_.size()) - kFirstBlock;
  if (size_ == capacity) blocks_.emplace_back(new UnknownElement[kFirstBlock << blocks_.size()]);
  UnknownElement& slot = At(size_++);
  // The block was created full of Null elements, so appending assigns to an existing one.
  slot = std::move(element);
  return slot;
}

bool Array::operator==(const Array& other) const {
  if (size_ != other.size_) return false;
  for (size_t i = 0; i < size_; ++i)
    if (!(At(i) == other.At(i))) return false;
  return true;
}

}  // namespace json
