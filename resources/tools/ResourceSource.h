/*
 * Gives the resource tools file reading and writing, a common error exit and number writing into
 * byte strings. The file functions return no error: a failed step prints a message and ends the
 * process with status 1, so callers go on without checks.
 */
#pragma once

// Shared by the build-time resource tools: reading the text sources.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "src/json/Reader.h"

namespace resource_tools {

[[noreturn]] inline void Fail(const std::string& message) {
  std::fprintf(stderr, "resource tool: %s\n", message.c_str());
  std::exit(1);
}

inline json::Object ReadJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json::Object object;
  try {
    json::Reader::Read(text, object);
  } catch (const json::Reader::ParseException& e) {
    Fail(path + ":" + std::to_string(e.locationBegin.line + 1) + ": " + e.what());
  } catch (const json::Reader::ScanException& e) {
    Fail(path + ":" + std::to_string(e.location.line + 1) + ": " + e.what());
  }
  return object;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // A failed open shows up here too, since writing to an unopened stream sets its error state.
  if (!out) Fail("cannot write " + path);
}

// Stores the lowest byte first on any host: 0x50654 becomes 54 06 05 00. It overwrites in place,
// so the string must already reach at + 4.
inline void PutU32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The same order in two bytes: 0x1234 becomes 34 12.
inline void PutU16(std::string& out, size_t at, uint16_t value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>(value >> 8);
}

}  // namespace resource_tools
