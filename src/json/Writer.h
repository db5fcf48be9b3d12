#pragma once

#include <string>

#include "src/json/Elements.h"
#include "src/json/Visitor.h"

namespace json {

// Prints a tree as tab-indented text, appending to an output it does not own.
class Writer : public ConstVisitor {
 public:
  explicit Writer(std::string& output) : output_(&output) {}

  void Visit(const Array& array) override;
  void Visit(const Object& object) override;
  void Visit(const Number& number) override;
  void Visit(const String& string) override;
  void Visit(const Boolean& boolean) override;
  void Visit(const Null& null) override;

  std::string& Output() { return *output_; }

 private:
  void Tabs();

  std::string* output_;
  int depth_ = 0;
};

// Appends the text in double quotes, escaped as the writer escapes strings.
void EscapeString(Writer& writer, const std::string& text);

}  // namespace json
