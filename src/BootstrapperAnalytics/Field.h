#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qha::analytics {

// A named value handed to a sink; a sink ignores names and types it does not know.
template <typename T>
struct Field {
  std::string name;
  T value;
};

struct CustomVariable {
  int32_t index = 0;
  std::string name;
  int32_t type = 0;  // 2: a string value
  std::string value;
};

using CustomVariables = std::vector<CustomVariable>;

}  // namespace qha::analytics
