#pragma once
// A small product in two builds, for tests of what build 2 takes from
// build 1: the binary changes in its middle, the readme grows and a file is
// added.

#include <string>
#include <vector>

#include "peers/cdn/product/ProductGenerator.h"
#include "qhl_dl2/testsupport/PatternFile.h"

namespace kavo::test {

inline std::vector<peers::cdn::ProductFile> Build1Files() {
  return {{"bin/app", qhl::testing::PatternBytes(70000), {"Linux"}}, {"docs/readme.txt", "read me first\n", {"Linux"}}};
}

inline std::vector<peers::cdn::ProductFile> Build2Files() {
  std::string app = qhl::testing::PatternBytes(70000);
  app.replace(30000, 12, "a new middle");
  return {{"bin/app", app, {"Linux"}},
          {"docs/new.txt", "new in build 2\n", {"Linux"}},
          {"docs/readme.txt", "read me first, then the rest\n", {"Linux"}}};
}

}  // namespace kavo::test
