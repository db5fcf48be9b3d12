#pragma once

// The order of an installation's whole-file fetches. The objects of
// consecutive entries that lie back to back in one archive share a request;
// requests go out in groups, once the notes of their files are durable; a
// bounded number run at once and a bounded number wait to be placed; and the
// entries are placed strictly in the order they came, whichever request ends
// first. It runs on the worker; the requests themselves run elsewhere and the
// host says when they end.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "kavo/Error.h"
#include "kavo/FileSpan.h"
#include "kavo/Key.h"

namespace kavo_ContainerlessUpdate {

class FetchScheduler {
 public:
  // Requests running at once, and what one merged request may span: enough to
  // keep every connection of four hosts busy with the next request already
  // queued behind it, little enough that a failed request costs little.
  static constexpr size_t kRequestsInFlight = 32;
  static constexpr uint64_t kMaxRequestBytes = 8 << 20;
  static constexpr size_t kMaxRequestEntries = 64;
  // Requests issued and not yet placed: the entries behind a slow one are
  // fetched meanwhile, but not without bound (each holds its temporary file).
  static constexpr size_t kMaxUnplacedRequests = 4 * kRequestsInFlight;
  // While notes wait for a sync, requests wait for this many to go out behind one.
  static constexpr size_t kRequestsIssuedTogether = 4;

  // Where objects lie: a span of an archive, or one loose object whole.
  struct Objects {
    bool inArchive = false;
    kavo::Key urlKey;     // the archive, or the loose object's E-key
    kavo::FileSpan span;  // within the archive
  };

  // One request for the objects of consecutive entries, or a patched file,
  // which has none and is placed in its turn. The host derives its own.
  struct Batch {
    virtual ~Batch() = default;
    Objects objects;
    bool patched = false;
    size_t entries = 0;
    size_t next = 0;       // first entry not yet placed
    bool waiting = false;  // its request waits to be issued with others
  };

  // What the scheduler asks of the update. Every call comes from the worker.
  class Host {
   public:
    virtual std::unique_ptr<Batch> NewBatch() = 0;
    // Whether files were noted and their notes are not yet durable.
    virtual bool NotesPending() = 0;
    virtual bool SyncNotes() = 0;
    virtual void Issue(Batch& batch) = 0;
    // Whether an issued request or a patched file has ended; never waits.
    virtual bool Ended(Batch& batch) = 0;
    // Until the batch has ended, cancelling its request if it stalls.
    virtual void Await(Batch& batch) = 0;
    // Cancels the request of a running batch that has received nothing for the stall time.
    virtual void CancelIfStalled(Batch& batch) = 0;
    // Places the batch's entry `index` (the first not yet placed).
    virtual kavo::Error Place(Batch& batch, size_t index) = 0;
    // Stops the batch's request and deletes the temporaries of its entries from `next` on.
    virtual void Abandon(Batch& batch) = 0;
    virtual bool Cancelled() = 0;
    // How many requests have ended so far, and a wait, bounded so that stalls
    // are looked at, for one more end than `seen`.
    virtual uint64_t Ends() = 0;
    virtual void WaitPastEnds(uint64_t seen) = 0;

   protected:
    ~Host() = default;
  };

  explicit FetchScheduler(Host& host) : host_(host) {}
  FetchScheduler(const FetchScheduler&) = delete;
  FetchScheduler& operator=(const FetchScheduler&) = delete;

  // The next entry, its whole file fetched from `at`: `add` puts it into the
  // batch given, the open request when the object lies right behind that
  // request's objects and the request has room, else a new one. Then places
  // what has come and waits, if need be, until another request may run.
  kavo::Error AddFetch(const Objects& at, const std::function<void(Batch&)>& add);
  // The next entry, a patched file: `add` puts it into a batch of its own,
  // which waits behind the fetches before it. Then as AddFetch.
  kavo::Error AddPatched(const std::function<void(Batch&)>& add);
  // Issues what still waits and places every entry left, in order.
  kavo::Error Finish();
  // After a failure: stops every request and deletes the temporaries of the
  // entries not placed. Returns `r`.
  kavo::Error Abandon(kavo::Error r);

 private:
  bool Joins(const Objects& at) const;
  // The open request goes to the queue, waiting to be issued.
  void CloseOpen();
  // Issues the waiting requests after one sync of the notes: now, or once
  // enough wait or nothing is left to sync.
  kavo::Error IssueWaiting(bool now);
  kavo::Error PlaceOldest();
  // Places what has come, in entry order, then makes room for one more
  // request: waits for whichever running request ends next while the window
  // is full, or for the oldest while too many wait to be placed.
  kavo::Error MakeRoom();
  bool Ended(Batch& batch);
  size_t Running();

  Host& host_;
  // Issued or waiting requests and patched files, oldest first, and the
  // request still taking adjacent objects.
  std::deque<std::unique_ptr<Batch>> queue_;
  std::unique_ptr<Batch> open_;
  size_t unissued_ = 0;
};

}  // namespace kavo_ContainerlessUpdate
