#pragma once

#include <cstddef>

// The two error tables compiled into the program, as the build's table tool
// wrote them from resources/.
namespace Bootstrapper::stored_tables {

extern const unsigned char kStoredAGTTable[];
extern const size_t kStoredAGTTableSize;
extern const unsigned char kStoredBTSTable[];
extern const size_t kStoredBTSTableSize;

}  // namespace Bootstrapper::stored_tables
