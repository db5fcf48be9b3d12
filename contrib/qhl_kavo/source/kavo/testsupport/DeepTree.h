#pragma once

#include <cstddef>
#include <string>

namespace kavo::test {

// Makes below the folder `top` a chain of `depth` nested folders with names of `nameLength` bytes,
// each holding a file "file"; the deepest also holds links to the folder `outside` ("out") and to its
// file "keep" ("keep"). Made through descriptors, as its paths may be longer than a path can be.
// Returns the length of the deepest file's path.
size_t MakeDeepTree(const std::string& top, int depth, size_t nameLength, const std::string& outside);

}  // namespace kavo::test
