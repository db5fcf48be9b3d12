/*
 * Translates the errno of a failed system call into an Error and decides whether the failure
 * deserves a log line. The call selects a table row and the errno a column, so one errno can mean
 * different things: EACCES is E_IO_ERROR when opening a file but E_ACCESS_DENIED for a stat.
 */
#include "kavo/SystemError.h"

#include <cerrno>

namespace kavo {
namespace {

// The rows below are filled by position, so reordering these fields silently changes the mapping.
struct Row {
  Error enoent, eperm, eacces, enotdir, enospc, other;
};

const Row& RowOf(SystemCall call) {
  static const Row kOpen{E_NOT_FOUND, E_ACCESS_DENIED, E_IO_ERROR, E_IO_ERROR, E_INSUFFICIENT_CAPACITY, E_IO_ERROR};
  static const Row kStatLike{E_NOT_FOUND, E_ACCESS_DENIED, E_ACCESS_DENIED, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR};
  static const Row kOpenDir{E_NOT_FOUND, E_ACCESS_DENIED, E_ACCESS_DENIED, E_NOT_DIRECTORY, E_IO_ERROR, E_IO_ERROR};
  static const Row kMkdir{E_IO_ERROR, E_IO_ERROR, E_ACCESS_DENIED, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR};
  static const Row kClose{E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_INSUFFICIENT_CAPACITY, E_IO_ERROR};
  static const Row kIo{E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR, E_IO_ERROR};
  switch (call) {
    case SystemCall::kOpenFile:
      return kOpen;
    case SystemCall::kStat:
    case SystemCall::kUnlink:
    case SystemCall::kRename:
      return kStatLike;
    case SystemCall::kOpenDirectory:
      return kOpenDir;
    case SystemCall::kMakeDirectory:
      return kMkdir;
    case SystemCall::kCloseFile:
      return kClose;
    case SystemCall::kReadWriteSeek:
    case SystemCall::kFstatOrReadDirectory:
      return kIo;
  }
  // Reached only by a value outside the listed calls, which then gets the plain I/O row.
  return kIo;
}

}  // namespace

Error MapSystemError(SystemCall call, int err) {
  const Row& row = RowOf(call);
  switch (err) {
    case ENOENT:
      return row.enoent;
    case EPERM:
      return row.eperm;
    case EACCES:
      return row.eacces;
    case ENOTDIR:
      return row.enotdir;
    case ENOSPC:
      return row.enospc;
    default:
      return row.other;
  }
}

bool IsSystemErrorLogged(SystemCall call, int err) {
  switch (call) {
    case SystemCall::kOpenFile:
    case SystemCall::kStat:
    case SystemCall::kUnlink:
      // A missing file is an ordinary answer for these three calls. Rename shares their table row
      // but not this exemption, so its ENOENT is logged.
      return err != ENOENT;
    case SystemCall::kReadWriteSeek:
      return false;
    default:
      return true;
  }
}

}  // namespace kavo
