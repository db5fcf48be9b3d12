#pragma once
// A folder's whole contents as a map, for tests that compare an install with
// what it should hold byte for byte.

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kavo::test {

// Files with their bytes, folders as "<path>/" with no bytes.
using Snapshot = std::map<std::string, std::string>;

// Every entry below the folder; empty when the folder does not exist.
Snapshot Snap(const std::string& folder);
// Adds a file and each folder above it.
void AddFile(Snapshot& snapshot, const std::string& path, const std::string& data);
// One line per entry with its size, for failure messages.
std::string Describe(const Snapshot& snapshot);

}  // namespace kavo::test

#define EXPECT_TREE(actual, expected)                                       \
  do {                                                                      \
    const ::kavo::test::Snapshot got_ = (actual), want_ = (expected);       \
    EXPECT_TRUE(got_ == want_) << "got:\n"                                  \
                               << ::kavo::test::Describe(got_) << "want:\n" \
                               << ::kavo::test::Describe(want_);            \
  } while (0)
