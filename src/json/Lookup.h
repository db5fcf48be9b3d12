#pragma once

#include <cstdint>
#include <string>

#include "src/json/Elements.h"

namespace json {

// Each fills `out` and answers true only when the member exists and holds the
// expected kind; otherwise `out` is left as it was. None of them throws.
bool GetString(const Object& object, const std::string& name, std::string& out);
bool GetNumber(const Object& object, const std::string& name, double& out);
bool GetFloat(const Object& object, const std::string& name, float& out);
// Truncates toward zero; values beyond the 32-bit range saturate, NaN gives 0.
bool GetInt(const Object& object, const std::string& name, int32_t& out);
bool GetBool(const Object& object, const std::string& name, bool& out);

}  // namespace json
