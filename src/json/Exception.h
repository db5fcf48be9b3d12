#pragma once

#include <stdexcept>
#include <string>

namespace json {

// Every failure of the document model, the reader and the writer.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace json
