/*
 * Push stamps each download with its group and key, and Erase uses that stamp to go straight to
 * the entry. PopFirst compares only the head of each group. A group is removed as soon as it is
 * empty, so each group in the map has a first entry to look at, and size_ is adjusted with each
 * change.
 */
#include "qhl_dl2/downloader/PendingQueue.h"

#include <algorithm>

#include "qhl_dl2/downloader/ActiveDownload.h"

namespace qhl {

using Queue = StandardDownloaderImpl::PendingQueue;

void Queue::Push(const DownloadRef& download, const void* group) {
  Key key{download->Request().priority, nextSequence_++};
  groups_[group].emplace(key, download);
  download->pendingGroup = group;
  download->pendingKey = key;
  ++size_;
}

void Queue::Erase(ActiveDownload& download) {
  auto group = groups_.find(download.pendingGroup);
  if (group == groups_.end()) return;
  // The map may hold the last reference; this one keeps the download, whose own key is passed to
  // erase, alive until the function ends.
  DownloadRef keep(&download);
  // A download that was already popped still carries its old stamp. Sequence numbers are not
  // reused, so nothing is found and the size stays right.
  if (group->second.erase(download.pendingKey) == 0) return;
  --size_;
  if (group->second.empty()) groups_.erase(group);
}

StandardDownloaderImpl::DownloadRef Queue::PopFirst(const std::vector<const void*>& skip) {
  std::map<const void*, std::map<Key, DownloadRef>>::iterator best = groups_.end();
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    if (std::find(skip.begin(), skip.end(), it->first) != skip.end()) continue;
    // Heads are compared by Key, so priority 5 in one group beats priority 3 in another, and equal
    // priorities go to the lower sequence.
    if (best == groups_.end() || it->second.begin()->first < best->second.begin()->first) best = it;
  }
  if (best == groups_.end()) return DownloadRef();
  // Copied before the erase, which destroys the map's own reference.
  DownloadRef first = best->second.begin()->second;
  best->second.erase(best->second.begin());
  --size_;
  if (best->second.empty()) groups_.erase(best);
  return first;
}

StandardDownloaderImpl::DownloadRef Queue::Find(uint64_t id) const {
  for (const auto& group : groups_)
    for (const auto& entry : group.second)
      if (entry.second->Id() == id) return entry.second;
  return DownloadRef();
}

std::vector<StandardDownloaderImpl::DownloadRef> Queue::Snapshot() const {
  std::vector<std::pair<Key, DownloadRef>> all;
  for (const auto& group : groups_)
    for (const auto& entry : group.second) all.emplace_back(entry.first, entry.second);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DownloadRef> out;
  out.reserve(all.size());
  for (auto& entry : all) out.push_back(std::move(entry.second));
  return out;
}

void Queue::Clear() {
  groups_.clear();
  size_ = 0;
}

}  // namespace qhl
