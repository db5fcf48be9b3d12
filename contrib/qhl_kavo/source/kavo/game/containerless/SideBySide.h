#pragma once

// Small downloads that do not depend on each other (the archive indices, the
// manifests) run side by side instead of a round trip each, one after the
// other: each job on a thread of a few, while the caller waits and hears of
// every job that ends.

#include <cstddef>
#include <functional>
#include <vector>

#include "kavo/Error.h"

namespace kavo_ContainerlessUpdate {

// Runs the jobs 0 .. count - 1 on at most `width` threads and returns their
// results by index. `ended`, when given, runs on the caller's thread after
// each job ends, in the order they end; its false starts no further job.
// A job never started gives E_CANCEL.
std::vector<kavo::Error> RunSideBySide(size_t count, size_t width, const std::function<kavo::Error(size_t)>& job,
                                       const std::function<bool(size_t index)>& ended = {});

}  // namespace kavo_ContainerlessUpdate
