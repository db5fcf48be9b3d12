#pragma once
// What installing a generated product on Linux should leave in the install
// folder, for comparing with the folder's snapshot.

#include <algorithm>
#include <vector>

#include "kavo/testsupport/TreeSnapshot.h"
#include "peers/cdn/product/ProductGenerator.h"

namespace kavo::test {

// The Linux-tagged files with their folders, added to `extra`.
inline Snapshot InstalledTree(const std::vector<peers::cdn::ProductFile>& files, Snapshot extra = {}) {
  for (const peers::cdn::ProductFile& f : files)
    if (std::find(f.tags.begin(), f.tags.end(), "Linux") != f.tags.end()) AddFile(extra, f.path, f.data);
  return extra;
}

}  // namespace kavo::test
