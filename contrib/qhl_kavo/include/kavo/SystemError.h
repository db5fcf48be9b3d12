#pragma once

#include "kavo/Error.h"

// How errno values of POSIX calls become result codes. The mapping differs per
// call on purpose (an open refused with EACCES is an I/O error, a stat refused
// the same way is access denied), so callers name the call they made.

namespace kavo {

enum class SystemCall {
  kOpenFile,
  kStat,
  kUnlink,
  kRename,
  kOpenDirectory,
  kMakeDirectory,
  kCloseFile,
  kReadWriteSeek,
  kFstatOrReadDirectory,
};

Error MapSystemError(SystemCall call, int err);

// Whether a failure of that call with that errno is logged by the caller.
bool IsSystemErrorLogged(SystemCall call, int err);

}  // namespace kavo
