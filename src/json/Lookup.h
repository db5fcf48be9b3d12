#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/json/Elements.h"

namespace json {

// Each fills `out` and answers true only when the member exists and holds the
// expected kind; otherwise `out` is left as it was. None of them throws.
bool GetString(const Object& object, const std::string& name, std::string& out);
bool GetNumber(const Object& object, const std::string& name, double& out);
bool GetFloat(const Object& object, const std::string& name, float& out);
// A Number truncated toward zero. One the integer cannot hold (beyond its
// range, infinite, not a number) is not taken: false, `out` untouched.
bool GetInt(const Object& object, const std::string& name, int32_t& out);
bool GetBool(const Object& object, const std::string& name, bool& out);

// The same for 64 bits.
bool GetInt64(const Object& object, const std::string& name, int64_t& out);

// The member when it is an Object or an Array, else null.
const Object* GetObject(const Object& object, const std::string& name);
const Array* GetArray(const Object& object, const std::string& name);

// Arrays: the output is emptied, then every element of the kind is appended in
// order and the others are skipped. True when the array is empty or at least
// one element was taken. An integer array with a Number GetInt64 would not
// take is not read at all (false, the output untouched).
bool GetStringArray(const Object& object, const std::string& name, std::vector<std::string>& out);
bool GetNumberArray(const Object& object, const std::string& name, std::vector<double>& out);
bool GetInt64Array(const Object& object, const std::string& name, std::vector<int64_t>& out);

// An Object of Strings: the output is emptied, then filled member by member; a
// member that is not a String stops the reading with false (those before it stay).
bool GetStringMap(const Object& object, const std::string& name, std::map<std::string, std::string>& out);

// The "link" String of the Object member of that name.
bool GetLink(const Object& object, const std::string& name, std::string& out);

// The object's first member, when it is a String; false for an empty object.
bool GetFirstString(const Object& object, std::string& name, std::string& text);

}  // namespace json
