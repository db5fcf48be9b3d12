#pragma once

#include <string>

namespace kavo::test {

// A whole file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file with the bytes, making the folders above it.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace kavo::test
