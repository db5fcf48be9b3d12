#pragma once
// The downloads of an engine that wait for a host: highest priority first,
// equal priorities in the order they came. They are kept in groups, one per
// server set, so that a set whose every host is busy can be passed over as a
// whole instead of asking it once per waiting download (with thousands
// waiting, that made each start of pending downloads cost as much as all of
// them). Dispatcher thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "qhl_dl2/downloader/StandardDownloaderImpl.h"

namespace qhl {

class StandardDownloaderImpl::PendingQueue {
 public:
  // Orders by priority, highest first, then by arrival.
  struct Key {
    uint32_t priority = 0;
    uint64_t sequence = 0;
    bool operator<(const Key& other) const {
      return priority != other.priority ? priority > other.priority : sequence < other.sequence;
    }
  };

  // `group` is the set whose hosts the download waits for, or null for one
  // that must be asked in any case.
  void Push(const DownloadRef& download, const void* group);
  void Erase(ActiveDownload& download);
  // The first download outside the `skip` groups, taken out; empty if none.
  DownloadRef PopFirst(const std::vector<const void*>& skip);
  DownloadRef Find(uint64_t id) const;
  // Every waiting download, in order.
  std::vector<DownloadRef> Snapshot() const;
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Clear();

 private:
  std::map<const void*, std::map<Key, DownloadRef>> groups_;
  uint64_t nextSequence_ = 0;
  size_t size_ = 0;
};

}  // namespace qhl
