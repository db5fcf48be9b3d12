#pragma once

#include <cstdint>
#include <string>

#include "src/json/Elements.h"
#include "src/json/Exception.h"

namespace json {

// Reads a text whose top level is one object, in one pass. Errors are reported
// as if the whole text were cut into tokens first: a scan error anywhere wins
// over a parse error, and leaves the object as it was.
class Reader {
 public:
  // All three count from 0; bytes, not characters.
  struct Location {
    int32_t line = 0;
    int32_t column = 0;
    int32_t offset = 0;
    bool operator==(const Location&) const = default;
  };

  class ScanException : public Exception {
   public:
    ScanException(const std::string& message, const Location& location) : Exception(message), location(location) {}
    Location location;
  };

  class ParseException : public Exception {
   public:
    ParseException(const std::string& message, const Location& begin, const Location& end)
        : Exception(message), locationBegin(begin), locationEnd(end) {}
    Location locationBegin;
    Location locationEnd;
  };

  // Documents come from the network and the Agent; nesting is bounded so that a
  // hostile document cannot exhaust the stack of the recursive parser.
  static constexpr int kMaxDepth = 256;

  // Inserts the members of the text's object into `object`, in text order.
  static void Read(const std::string& text, Object& object);
};

}  // namespace json
