#include <cstddef>
#include <cstdint>
#include <string>

#include "src/json/Reader.h"
#include "src/json/Writer.h"

// Any text either throws a reader exception or reads to a tree whose written
// form reads back equal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  json::Object object;
  try {
    json::Reader::Read(text, object);
  } catch (const json::Exception&) {
    return 0;
  }
  std::string written;
  json::Writer(written).Visit(object);
  json::Object again;
  json::Reader::Read(written, again);
  std::string rewritten;
  json::Writer(rewritten).Visit(again);
  if (rewritten != written) __builtin_trap();
  return 0;
}
