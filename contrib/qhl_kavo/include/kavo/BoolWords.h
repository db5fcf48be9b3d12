#pragma once

#include <cstddef>

namespace kavo {

// The words tables accept as booleans, compared without regard to ASCII case.
// Callers test IsTrueWord first.
bool IsTrueWord(const char* text, size_t length);
bool IsFalseWord(const char* text, size_t length);
const char* BoolText(bool value);

}  // namespace kavo
