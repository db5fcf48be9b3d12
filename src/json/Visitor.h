/*
 * Lets code walk a JSON tree without asking for types: an element's Accept calls the Visit
 * overload for its own type. The element types are only declared here, which is enough because
 * Visit takes references.
 */
#pragma once

#include <string>

namespace json {

template <typename T>
class TrivialType_T;

class Object;
class Array;
class Null;
using Number = TrivialType_T<double>;
using Boolean = TrivialType_T<bool>;
using String = TrivialType_T<std::string>;

class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void Visit(Array& array) = 0;
  virtual void Visit(Object& object) = 0;
  virtual void Visit(Number& number) = 0;
  virtual void Visit(String& string) = 0;
  virtual void Visit(Boolean& boolean) = 0;
  virtual void Visit(Null& null) = 0;
};

// For visitors that leave the tree unchanged; Writer derives from this one.
class ConstVisitor {
 public:
  virtual ~ConstVisitor() = default;
  virtual void Visit(const Array& array) = 0;
  virtual void Visit(const Object& object) = 0;
  virtual void Visit(const Number& number) = 0;
  virtual void Visit(const String& string) = 0;
  virtual void Visit(const Boolean& boolean) = 0;
  virtual void Visit(const Null& null) = 0;
};

}  // namespace json
