#include "kavo/game/containerless/FetchScheduler.h"

#include <algorithm>
#include <utility>

namespace kavo_ContainerlessUpdate {

using kavo::E_CANCEL;
using kavo::E_IO_ERROR;
using kavo::E_SUCCESS;
using kavo::Error;

Error FetchScheduler::AddFetch(const Objects& at, const std::function<void(Batch&)>& add) {
  if (Joins(at)) {
    open_->objects.span.size += at.span.size;
  } else {
    CloseOpen();
    open_ = host_.NewBatch();
    open_->objects = at;
  }
  add(*open_);
  ++open_->entries;
  // A loose object never shares its request.
  if (!open_->objects.inArchive) CloseOpen();
  if (Error r = IssueWaiting(false); r != E_SUCCESS) return r;
  return MakeRoom();
}

Error FetchScheduler::AddPatched(const std::function<void(Batch&)>& add) {
  CloseOpen();
  // The patch's own sync made the notes of the requests before it durable: they go at once.
  if (Error r = IssueWaiting(!host_.NotesPending()); r != E_SUCCESS) return r;
  std::unique_ptr<Batch> patched = host_.NewBatch();
  patched->patched = true;
  add(*patched);
  ++patched->entries;
  queue_.push_back(std::move(patched));
  return MakeRoom();
}

Error FetchScheduler::Finish() {
  CloseOpen();
  if (Error r = IssueWaiting(true); r != E_SUCCESS) return r;
  while (!queue_.empty())
    if (Error r = PlaceOldest(); r != E_SUCCESS) return r;
  return E_SUCCESS;
}

Error FetchScheduler::Abandon(Error r) {
  if (open_) {
    host_.Abandon(*open_);
    open_->next = open_->entries;
  }
  for (auto& b : queue_) {
    host_.Abandon(*b);
    b->next = b->entries;
  }
  return r;
}

bool FetchScheduler::Joins(const Objects& at) const {
  return open_ && at.inArchive && open_->objects.inArchive && open_->objects.urlKey == at.urlKey &&
         open_->objects.span.offset + open_->objects.span.size == at.span.offset &&
         open_->objects.span.size + at.span.size <= kMaxRequestBytes && open_->entries < kMaxRequestEntries;
}

void FetchScheduler::CloseOpen() {
  if (!open_) return;
  open_->waiting = true;
  queue_.push_back(std::move(open_));
  ++unissued_;
}

Error FetchScheduler::IssueWaiting(bool now) {
  if (unissued_ == 0 || (!now && host_.NotesPending() && unissued_ < kRequestsIssuedTogether)) return E_SUCCESS;
  if (!host_.SyncNotes()) return E_IO_ERROR;
  // Patched files may sit between them: they have no request.
  for (auto& b : queue_)
    if (b->waiting) {
      b->waiting = false;
      host_.Issue(*b);
    }
  unissued_ = 0;
  return E_SUCCESS;
}

Error FetchScheduler::PlaceOldest() {
  // Its own request goes out first, with those waiting behind it.
  if (queue_.front()->waiting)
    if (Error r = IssueWaiting(true); r != E_SUCCESS) return r;
  Batch& b = *queue_.front();
  host_.Await(b);
  for (; b.next < b.entries; ++b.next) {
    // Not taken yet: the abandon deletes its temporary with the others'.
    if (host_.Cancelled()) return E_CANCEL;
    if (Error r = host_.Place(b, b.next); r != E_SUCCESS) {
      ++b.next;
      return host_.Cancelled() ? E_CANCEL : r;
    }
  }
  queue_.pop_front();
  return E_SUCCESS;
}

Error FetchScheduler::MakeRoom() {
  for (;;) {
    while (!queue_.empty() && Ended(*queue_.front()))
      if (Error r = PlaceOldest(); r != E_SUCCESS) return r;
    const size_t running = Running();
    if (running < kRequestsInFlight && queue_.size() < kMaxUnplacedRequests) return E_SUCCESS;
    if (host_.Cancelled()) return E_CANCEL;
    // What waits to be issued is running too: it goes out before the wait.
    if (Error r = IssueWaiting(true); r != E_SUCCESS) return r;
    if (running < kRequestsInFlight) {
      if (Error r = PlaceOldest(); r != E_SUCCESS) return r;
      continue;
    }
    const uint64_t seen = host_.Ends();
    for (auto& b : queue_) host_.CancelIfStalled(*b);
    // Only an end since the window was counted lets it on without waiting: a
    // request that ended behind a running oldest one frees no room.
    if (!Ended(*queue_.front()) && Running() >= kRequestsInFlight) host_.WaitPastEnds(seen);
  }
}

bool FetchScheduler::Ended(Batch& batch) { return !batch.waiting && host_.Ended(batch); }

size_t FetchScheduler::Running() {
  // Requests only: a patched file is work of the lanes, and its end wakes no wait.
  return static_cast<size_t>(
      std::count_if(queue_.begin(), queue_.end(), [&](const auto& b) { return !b->patched && !Ended(*b); }));
}

}  // namespace kavo_ContainerlessUpdate
