#pragma once

#include <memory>

#include "base/streaming/url/internal/Transfer.h"

namespace Corvanta::URL::internal {

// The process's one URL thread: a libcurl multi handle that runs every
// asynchronous download and delivers their events one at a time. Started once,
// on the first download of either kind, and never ended.
void EnsureUrlThread();

// Hands a built transfer to the URL thread, which reports its end and frees it.
void RunOnUrlThread(std::unique_ptr<Transfer> transfer);

}  // namespace Corvanta::URL::internal
