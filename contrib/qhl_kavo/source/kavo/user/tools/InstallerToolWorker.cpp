/*
 * Installs files in the background as their data arrives. Prepare loads the target and starts one
 * thread, OnKeyAvailable queues the entry that belongs to an encoded key, and the worker goes
 * through the queue in passes. The queue, the flags and the pause and stop states are changed
 * under mutex_, which is released while files are written. StopWorker ends the thread for good.
 */
#include "kavo/tools/InstallerTool.h"

#include "kavo/encoding/EncodingHandler.h"

namespace kavo {

// A call that fails before the thread starts can be repeated, and pending_ stays set, so Install
// can still load the manifest itself.
int InstallerTool::Prepare(const InstallInfoEntry& entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (worker_.joinable() || stop_) return kNotPrepared;  // once per tool
  }
  pending_ = entry;
  int code = ObtainInstallKey(pending_);
  if (code != kOk) return code;
  LoadedManifest loaded;
  code = LoadManifest(pending_.installKey, pending_.tags, pending_.branch, loaded);
  if (code != kOk) return code;
  std::map<Key, const InstallEntry*> index;
  for (const InstallEntry* e : SelectEntries(loaded)) {
    Key eKey;
    uint64_t cSize = 0;
    uint32_t count = 0;
    if (!encoding_ || encoding_->GetEKeys(e->contentKey, &cSize, &eKey, 1, &count) != E_SUCCESS || count == 0) {
      return kNoEncodedKey;
    }
    // For entries with the same content only the first is kept. The worker writes that one, and
    // Install takes care of the others.
    index.emplace(eKey, e);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The pointers in index stay good, because the move hands over the manifest without moving its
  // entries.
  target_ = std::move(loaded);
  eKeyIndex_ = std::move(index);
  installed_.assign(target_.manifest->EntryCount(), 0);
  worker_ = std::thread([this] { WorkerMain(); });
  return kOk;
}

void InstallerTool::OnKeyAvailable(const Key& eKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (eKeyIndex_.empty() || stop_) return;
  auto it = eKeyIndex_.find(eKey);
  if (it == eKeyIndex_.end() || installed_[it->second->index]) return;
  queue_.push_back(it->second);
  newWork_ = true;
  workAvailable_.notify_all();
}

// Returns only when the worker is idle, so a file being written is finished first. stopped_ is
// part of the condition so that the wait also ends if the worker quits.
void InstallerTool::Pause() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_ || !worker_.joinable()) return;
  pause_ = true;
  workAvailable_.notify_all();
  pauseAcknowledged_.wait(lock, [this] { return paused_ || stopped_; });
}

void InstallerTool::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_) return;
  pause_ = false;
  paused_ = false;
  workAvailable_.notify_all();
}

void InstallerTool::WorkerMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (pause_) {
      paused_ = true;
      pauseAcknowledged_.notify_all();
    }
    // Wakes to stop, to take up new work, or to acknowledge a pause; once that is acknowledged, it
    // sleeps until Resume or stop.
    workAvailable_.wait(lock, [this] { return stop_ || (!pause_ && newWork_) || (pause_ && !paused_); });
    while (!stop_ && !pause_ && ProcessQueue(lock)) {
    }
  }
  stopped_ = true;
  pauseAcknowledged_.notify_all();
}

// Called and left with the lock held. It works on a copy of the queue, so new keys can be queued
// while files are written.
bool InstallerTool::ProcessQueue(std::unique_lock<std::mutex>& lock) {
  // Cleared before the copy is made, so a key that arrives during the pass sets it again.
  newWork_ = false;
  if (queue_.empty()) return false;
  const std::vector<const InstallEntry*> work(queue_.begin(), queue_.end());
  lock.unlock();
  std::vector<const InstallEntry*> done;
  bool cut = false;
  for (const InstallEntry* e : work) {
    {
      std::lock_guard<std::mutex> check(mutex_);
      cut = stop_ || pause_;
    }
    if (cut) break;
    if (InstallFile(*e, false) == kOk) {
      done.push_back(e);
    } else {
      Message("Failed to install file: '%s'\n", e->installPath.c_str());
    }
  }
  lock.lock();
  if (cut) newWork_ = true;  // the rest of the pass is still to be tried
  for (const InstallEntry* e : done) installed_[e->index] = 1;
  // Failed entries stay queued: if A succeeds, B fails and C arrives meanwhile, the next pass
  // tries B and C.
  queue_.remove_if([this](const InstallEntry* e) { return installed_[e->index] != 0; });
  // Another pass only for keys that came in meanwhile; the ones that failed
  // here would fail the same way at once.
  return !queue_.empty() && newWork_;
}

void InstallerTool::StopWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    stop_ = true;
    workAvailable_.notify_all();
  }
  // Joined outside the lock, since the worker needs the mutex to see stop_ and finish.
  if (worker_.joinable()) worker_.join();
}

}  // namespace kavo
