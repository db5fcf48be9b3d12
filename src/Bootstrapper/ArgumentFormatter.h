#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// One command-line option: parses its value into a target field and writes it
// back out as one argument.
class ArgumentFormatterBase {
 public:
  explicit ArgumentFormatterBase(std::string name) : name_(std::move(name)) {}
  virtual ~ArgumentFormatterBase() = default;

  // False (field unchanged) when the value does not fit the option's kind.
  virtual bool Parse(const std::string& value) = 0;
  // Appends "--name[=value]"; nothing for a flag that is not set.
  virtual void Format(std::string& output) const = 0;

  const std::string& Name() const { return name_; }

 protected:
  // The value with the trim set removed from both ends.
  std::string Trimmed(const std::string& value) const;

  std::string name_;
  std::string trim_ = "\"";
};

template <typename T>
class ArgumentFormatter : public ArgumentFormatterBase {
 public:
  ArgumentFormatter(std::string name, T* target) : ArgumentFormatterBase(std::move(name)), target_(target) {}

  bool Parse(const std::string& value) override;
  void Format(std::string& output) const override;

  T* Target() const { return target_; }

 private:
  T* target_;
};

template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& value);
template <>
void ArgumentFormatter<std::string>::Format(std::string& output) const;
template <>
bool ArgumentFormatter<int32_t>::Parse(const std::string& value);
template <>
void ArgumentFormatter<int32_t>::Format(std::string& output) const;
template <>
bool ArgumentFormatter<bool>::Parse(const std::string& value);
template <>
void ArgumentFormatter<bool>::Format(std::string& output) const;

}  // namespace Bootstrapper
