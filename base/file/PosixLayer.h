#pragma once

#include "base/file/Layer.h"

namespace Corvanta::File {

// The operation table that turns requests into POSIX calls; installed above
// the base layer on first use.
const OperationTable* PosixLayerTable();

// Process-wide switch, off at start: while on, an open that writes without
// MODE_READ_SHARED takes an exclusive lock and fails when another holder has
// one. Returns the previous value.
bool SetOpenLockEnabled(bool enabled);

}  // namespace Corvanta::File
