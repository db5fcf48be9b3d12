#pragma once

#include <cstdint>

#include "base/file/Layer.h"
#include "base/file/Request.h"
#include "base/time/Time.h"

struct stat;

namespace Corvanta::File::internal {

// Sets the last error code.
void SetCode(int32_t code);
// Sets the native error number and the code.
void SetErrno(int err, int32_t code);
// Formats a text (bounded like every pushed message) and pushes it under the
// file layers' category.
void Report(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

constexpr int64_t kUnixEpochOffsetNs = Time::kUnixSecondsAt2000 * Time::kNsPerSecond;
inline Time TimeFromUnixSeconds(int64_t seconds) { return Time::FromUnixSeconds(seconds); }

bool IsRoot();

// POSIX entries, one per operation code.
bool PosixOpen(Layer* self, Request& request);
bool PosixGetFileInfo(Layer* self, Request& request);
bool PosixSetAttributes(Layer* self, Request& request);
bool PosixRead(Layer* self, Request& request);
bool PosixReadAt(Layer* self, Request& request);
bool PosixWrite(Layer* self, Request& request);
bool PosixWriteAt(Layer* self, Request& request);
bool PosixProcessDirectory(Layer* self, Request& request);
bool PosixCreateDirectory(Layer* self, Request& request);
bool PosixGetAbsolutePath(Layer* self, Request& request);
bool PosixGetFreeSpace(Layer* self, Request& request);
bool PosixGetRootLength(Layer* self, Request& request);
bool PosixIsFileInUse(Layer* self, Request& request);
bool PosixMove(Layer* self, Request& request);
bool PosixCopy(Layer* self, Request& request);

bool OpenLockEnabled();

}  // namespace Corvanta::File::internal
