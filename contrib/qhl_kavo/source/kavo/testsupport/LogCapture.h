#pragma once

#include <string>

#include "base/log/crv/Level.h"
#include "base/log/crv/testsupport/CapturingSink.h"

namespace kavo::test {

// The log core's capturing sink with the questions the content tests ask.
class LogCapture : public crv::log::testing::CapturingSink {
 public:
  // Whether any line contains the text.
  bool Contains(const std::string& text) const;
  // Whether a line of that channel and level contains the text.
  bool Has(int level, const char* channel, const std::string& text) const;
  size_t Count() const { return Lines().size(); }
  // How many lines contain the text.
  int Count(const std::string& text) const;
  // Every line's text, one per line.
  std::string All() const;
};

}  // namespace kavo::test
