#pragma once

#include <cstdint>
#include <string>

#include "base/lock/RefPtr.h"
#include "kavo/Config.h"
#include "kavo/Error.h"
#include "kavo/Key.h"
#include "kavo/QueryHandler.h"
#include "kavo/client_handler/DownloadComponent.h"
#include "kavo/static_archive/StaticArchiveIndex.h"
#include "kavo/static_archive/StaticArchiveIndexGroup.h"

namespace kavo {

class ArchiveComponentReporter {
 public:
  virtual ~ArchiveComponentReporter() = default;
  // Before each fetch step; step 0 announces a run of `count` fetches.
  virtual void OnStep(bool patch, uint64_t step, uint64_t count) = 0;
};

// The client handler's archive indices: missing index files are fetched from
// the CDN into the index directory, the data and patch groups are merged
// from them, and reads of encoded keys go through archive handlers over the
// groups. Initialize may run again after a failure: what it made is kept.
struct ArchiveComponent {
  std::string indexDirectory;
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> dataGroup;
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> patchGroup;
  Corvanta::Lock::RefPtr<StaticArchiveIndex> fileIndex;
  Corvanta::Lock::RefPtr<StaticArchiveIndex> patchFileIndex;
  Corvanta::Lock::RefPtr<IQueryHandler> dataArchiveHandler;
  Corvanta::Lock::RefPtr<IQueryHandler> patchArchiveHandler;

  ArchiveComponent() = default;
  ArchiveComponent(const ArchiveComponent&) = delete;
  ArchiveComponent& operator=(const ArchiveComponent&) = delete;
  // The handlers first: they hold no reference on the groups.
  ~ArchiveComponent();

  static Error Initialize(ArchiveComponent& component, const DownloadComponent* download, const CdnConfig* config,
                          const char* indexDirectory, ArchiveComponentReporter* reporter);
  static Error FetchIndex(ArchiveComponent& component, const DownloadComponent& download,
                          ArchiveComponentReporter* reporter, const Key& key, uint64_t step, uint64_t count, bool patch,
                          bool force);
  static Error FetchIndices(ArchiveComponent& component, const DownloadComponent& download,
                            ArchiveComponentReporter* reporter, const Key* keys, uint32_t count,
                            const Key& fileIndexKey, bool patch, bool force);
};

}  // namespace kavo
