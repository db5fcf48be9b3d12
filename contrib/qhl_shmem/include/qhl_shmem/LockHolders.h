#pragma once

#include <string>

namespace qhl {

// The processes that hold a lock on the file open at fd, for a message about
// a wait that ran out: "process 1234 (name) holds a write lock", several
// joined by "; ", or a sentence saying that none could be seen (another
// user's processes are hidden from this one). Walks /proc within a bound.
std::string DescribeLockHolders(int fd);

}  // namespace qhl
