/*
 * Reads and writes the three kinds of option value: text, 32-bit number and flag. Each Parse trims
 * first and stores through target_ after its checks have passed, so a refused value leaves the
 * field alone. Format works from the field's current value and not from the parsed text, so "+3"
 * is written back as "3".
 */
#include "src/Bootstrapper/ArgumentFormatter.h"

#include <charconv>

namespace Bootstrapper {

std::string ArgumentFormatterBase::Trimmed(const std::string& value) const {
  const auto first = value.find_first_not_of(trim_);
  // Empty, or made of trim characters alone.
  if (first == std::string::npos) return std::string();
  const auto last = value.find_last_not_of(trim_);
  return value.substr(first, last - first + 1);
}

template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& value) {
  std::string text = Trimmed(value);
  if (text.empty()) return false;
  *target_ = std::move(text);
  return true;
}

template <>
void ArgumentFormatter<std::string>::Format(std::string& output) const {
  output += "--" + name_ + "=" + *target_;
}

template <>
bool ArgumentFormatter<int32_t>::Parse(const std::string& value) {
  const std::string text = Trimmed(value);
  size_t digits = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) digits = 1;
  // Nothing after the optional sign: "", "+" and "-" end here, which also makes text[0] valid
  // below.
  if (digits == text.size()) return false;
  // Without this check "+-3" would pass, as from_chars would see "-3" once the plus is skipped.
  for (size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  // from_chars takes a leading "-" but not "+".
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  int32_t number = 0;
  auto [stop, error] = std::from_chars(begin, end, number);
  // Catches values out of range, such as 2147483648.
  if (error != std::errc() || stop != end) return false;
  *target_ = number;
  return true;
}

template <>
void ArgumentFormatter<int32_t>::Format(std::string& output) const {
  output += "--" + name_ + "=" + std::to_string(*target_);
}

template <>
bool ArgumentFormatter<bool>::Parse(const std::string& value) {
  // Only the bare option sets a flag; no argument can clear one.
  if (!Trimmed(value).empty()) return false;
  *target_ = true;
  return true;
}

template <>
void ArgumentFormatter<bool>::Format(std::string& output) const {
  if (*target_) output += "--" + name_;
}

}  // namespace Bootstrapper
