/*
 * Wraps an encoded file so that its header and spans can be made resident without blocking the
 * caller. A mutex guards single calls, and a lock flag keeps the file reserved while an
 * asynchronous operation is under way, since the mutex cannot be held until a completion arrives.
 * One counted state object reads the header piece by piece; another waits for that and then
 * requests the encoded range of a span. Their destructors finish the operation: they store a
 * failure on the caller's token, clear the flag if they own it and then drop the pending count.
 */
#include "kavo/vfs/AsyncEncodedFile.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/log/crv/Record.h"
#include "kavo/FileOptions.h"
#include "kavo/async/AsyncAction.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/async/AsyncTokenTable.h"
#include "kavo/async/Dispatcher.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "AsyncEncodedFile";
// Upper limit for one header request, 1 MiB.
constexpr uint64_t kResidencyStep = 1048576;

using ScopedBaseOptions = ScopedFileOptions<internal::EncodedFileBase>;

// The two errors that mean the bytes are not there yet, so fetching may help. Other errors are
// final for the initialisation.
bool Missing(Error e) { return e == E_NOT_AVAILABLE || e == E_NOT_FOUND; }

// Binds the callback to the token's completion: on the control's dispatcher
// when there is one, else on whichever thread completes the token. A token
// that already completed (or has no id) runs it at once with 0.
void BindCompletion(AsyncControl* control, AsyncToken& token, void* user, AsyncCallback callback) {
  // Held as a shared pointer to the end of the function, because the action is given the bare
  // pointer.
  std::shared_ptr<Dispatcher> dispatcher = control ? control->GetDispatcher() : nullptr;
  AsyncAction action;
  MakeAsyncAction(action, 0, dispatcher.get(), user, callback);
  if (control) {
    control->SetCompletion(token, action);
    return;
  }
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  const uint64_t id = token.GetId(true);
  // The callback must run once on either path, because it releases a reference taken for it. When
  // the table refuses the binding it runs right here, before this function returns, so callers
  // must have their state ready first.
  if (table && id != 0 && table->Bind(id, action)) return;
  AsyncAction refused = std::move(action);
  refused.Dispatch(0);
}

}  // namespace

// Reads the header from what is resident, asking for the next encoded range
// whenever that runs out.
struct AsyncEncodedFile::InitState {
  // Starts with one reference, which belongs to the code that created it; a bound completion takes
  // another.
  InitState(AsyncEncodedFile* f, uint64_t caller, bool ownsLock) : file(f), callerId(caller), ownsLock(ownsLock) {}

  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    // Acquire and release ordering lets the thread that deletes the object see what other threads
    // wrote to it before dropping their references.
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Runs on whichever thread drops the last reference. Unlock takes the file's mutex, so that
  // reference must not be dropped with the mutex held when ownsLock is set. The result is stored
  // before the pending count is removed, because removing it can complete the token.
  ~InitState() {
    AsyncTokenTable* table = AsyncTokenTable::Instance();
    // Dropped while waiting: the caller must not see success.
    const Error reported = result == E_ASYNC ? E_CANCEL : result;
    if (table && callerId != 0 && reported != E_SUCCESS) table->SetResult(callerId, reported, false);
    // Unlocked before the caller's token can complete: a waiter that wakes
    // must find the file usable.
    if (ownsLock) file->Unlock();
    if (table && callerId != 0 && pendingAdded) table->RemovePending(callerId, 1);
  }

  // Alternates between reading the header and fetching the next range until it is done, fails or
  // has to wait. E_ASYNC means that a completion is bound and will call Run again. A stored
  // failure is returned again without further work.
  Error Run() {
    for (;;) {
      if (result != E_SUCCESS && result != E_ASYNC) return result;
      result = E_SUCCESS;
      if (step == kStart) step = kRead;
      if (step == kDone) return E_SUCCESS;
      if (step == kRead) {
        Error e;
        {
          // Makes a header step that lacks data fail with a missing error instead of fetching by
          // itself; the block ends before the fetch below.
          ScopedBaseOptions residentOnly(&file->base_, kResidentOnlyOption);
          e = file->base_.HeaderStepPartial();
        }
        if (e == E_SUCCESS) {
          step = kDone;
          continue;
        }
        if (!Missing(e)) {
          step = kDone;
          return result = e;
        }
        step = kFetch;
      }
      const uint64_t at = file->base_.InputReached();
      const uint64_t eSize = file->base_.GetESize();
      // Never asks past the encoded end: with 1500000 encoded bytes and 1048576 reached, it
      // requests the remaining 451424.
      const uint64_t size = at < eSize ? std::min(eSize - at, kResidencyStep) : 0;
      if (size == 0) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "EOF reached before initialization complete for file '%s'")
            .AddString(file->base_.GetName())
            .Emit();
        step = kDone;
        return result = E_FAILURE;
      }
      // The range was reported resident yet gave nothing to read: asking
      // again would never end.
      if (at == lastRequested) {
        step = kDone;
        return result = E_NOT_AVAILABLE;
      }
      lastRequested = at;
      own = AsyncToken();
      const Error e = file->resident_->MakeResident(own, {at, size});
      // The range was resident already, so the header step is tried again at once without a
      // completion.
      if (e == E_SUCCESS) {
        own = AsyncToken();
        step = kRead;
        continue;
      }
      if (e != E_ASYNC) return result = e;
      // Result and reference are set before binding, since the completion may run at once or on
      // another thread and would otherwise be overwritten or free the state.
      result = E_ASYNC;
      AddRef();
      BindCompletion(file->control_, own, this, &InitState::OnCompletion);
      return E_ASYNC;
    }
  }

  // An r of -1 changes nothing, so result is still E_ASYNC and the destructor reports E_CANCEL. On
  // success Run goes on and may bind again, taking a new reference, so the Release at the end
  // gives back just the one held for this call.
  static void OnCompletion(void* user, int32_t r) {
    auto* state = static_cast<InitState*>(user);
    if (r != -1) {
      state->own = AsyncToken();
      if (r != E_SUCCESS) {
        state->step = kDone;
        state->result = static_cast<Error>(r);
      } else {
        state->step = kRead;
        state->result = E_SUCCESS;
        state->Run();
      }
    }
    state->Release();
  }

  enum Step { kStart, kRead, kFetch, kDone };

  std::atomic<int> refs{1};
  // Keeps the file alive while a completion is outstanding, even if the caller has let go of it.
  Corvanta::Lock::RefPtr<AsyncEncodedFile> file;
  uint64_t callerId;
  // False when a ResidentState started the initialisation: the flag must then stay set until the
  // span has been requested too.
  bool ownsLock;
  // Set once the count was really added, so the destructor takes away no more than that.
  bool pendingAdded = false;
  AsyncToken own;
  // Starts at the largest value, which no offset inside the file equals, so the first request
  // passes the repeat check.
  uint64_t lastRequested = ~uint64_t{0};
  Step step = kStart;
  Error result = E_SUCCESS;
};

// Initialises the file first, then asks for the span's encoded range.
struct AsyncEncodedFile::ResidentState {
  ResidentState(AsyncEncodedFile* f, uint64_t caller, const FileSpan& s) : file(f), callerId(caller), span(s) {}

  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Same order as in InitState, but the unlock is unconditional, because this state is made just
  // when the flag is being set.
  ~ResidentState() {
    AsyncTokenTable* table = AsyncTokenTable::Instance();
    const Error reported = result == E_ASYNC ? E_CANCEL : result;
    if (table && callerId != 0 && reported != E_SUCCESS) table->SetResult(callerId, reported, false);
    file->Unlock();
    if (table && callerId != 0 && pendingAdded) table->RemovePending(callerId, 1);
  }

  // Called when the header initialisation has ended. As in InitState, -1 leaves E_ASYNC in place
  // and ends as E_CANCEL.
  static void OnCompletion(void* user, int32_t r) {
    auto* state = static_cast<ResidentState*>(user);
    if (r != -1) {
      state->own = AsyncToken();
      if (r != E_SUCCESS) {
        state->result = static_cast<Error>(r);
      } else if (state->result == E_SUCCESS || state->result == E_ASYNC) {
        // The caller's token object may no longer exist by now, so the request goes through a
        // token made from its id, which is forgotten again before it goes out of scope.
        AsyncToken caller = AsyncToken::Unowned(state->callerId);
        const Error e = state->file->SpanResident(caller, state->span);
        caller.Forget();
        // A pending span request counts as success here: it now reports through the caller's
        // token, and a leftover E_ASYNC would be turned into E_CANCEL by the destructor.
        state->result = (e == E_SUCCESS || e == E_ASYNC) ? E_SUCCESS : e;
      }
    }
    state->Release();
  }

  std::atomic<int> refs{1};
  Corvanta::Lock::RefPtr<AsyncEncodedFile> file;
  uint64_t callerId;
  FileSpan span;
  bool pendingAdded = false;
  AsyncToken own;
  Error result = E_SUCCESS;
};

AsyncEncodedFile::AsyncEncodedFile(const EncodedFileParams& params)
    : base_(params), resident_(params.residentFile), control_(params.asyncControl) {}

AsyncEncodedFile::~AsyncEncodedFile() = default;

// Needs mutex_ held, since it reads the flag. It logs and returns true for a locked file; most
// callers then stop, mainly with E_BUSY, while SetOptions, GetOptions, Tell and GetEKey log the
// warning and go on.
bool AsyncEncodedFile::Refused(const char* format, int level) {
  if (!locked_) return false;
  CRV_LOG(level, kChannel, format).AddString(base_.GetName()).Emit();
  return true;
}

// Takes the mutex itself, so a thread that already holds it would deadlock.
void AsyncEncodedFile::Unlock() {
  std::lock_guard<std::mutex> lock(mutex_);
  locked_ = false;
}

bool AsyncEncodedFile::IsLocked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return locked_;
}

// These five look at neither the mutex nor the flag, so they answer during a pending operation as
// well.
bool AsyncEncodedFile::IsReadable() { return base_.IsReadable(); }
bool AsyncEncodedFile::IsWritable() { return base_.IsWritable(); }
bool AsyncEncodedFile::IsSeekable() { return base_.IsSeekable(); }
bool AsyncEncodedFile::IsVerified() { return base_.IsVerified(); }
const char* AsyncEncodedFile::GetName() { return base_.GetName(); }

bool AsyncEncodedFile::IsResident(const FileSpan& span) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Refused("IsResident() called on locked file '%s'", crv::log::LEVEL_WARNING)) return false;
  return base_.IsResident(span);
}

Error AsyncEncodedFile::Initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Refused("Initialize() called on locked file '%s'", crv::log::LEVEL_ERROR)) return E_BUSY;
  return base_.Initialize();
}

void AsyncEncodedFile::SetOptions(const uint64_t& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  Refused("SetOptions() called on locked file '%s'", crv::log::LEVEL_WARNING);
  base_.SetOptions(options);
}

uint64_t AsyncEncodedFile::GetOptions() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refused("GetOptions() called on locked file '%s'", crv::log::LEVEL_WARNING);
  return base_.GetOptions();
}

Error AsyncEncodedFile::Read(void* buffer, size_t& size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Refused("Read() called on locked file '%s'", crv::log::LEVEL_ERROR)) {
    // Tells the caller that no bytes were moved.
    size = 0;
    return E_BUSY;
  }
  return base_.Read(buffer, size);
}

Error AsyncEncodedFile::Write(const void* data, size_t& size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Refused("Write() called on locked file '%s'", crv::log::LEVEL_ERROR)) {
    size = 0;
    return E_BUSY;
  }
  return base_.Write(data, size);
}

uint64_t AsyncEncodedFile::Tell() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refused("Tell() called on locked file '%s'", crv::log::LEVEL_WARNING);
  return base_.Tell();
}

Error AsyncEncodedFile::Seek(int64_t& offset, int origin) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Refused("Seek() called on locked file '%s'", crv::log::LEVEL_ERROR)) return E_BUSY;
  return base_.Seek(offset, origin);
}

Error AsyncEncodedFile::GetInfo(FileInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Refused("GetInfo() called on locked file '%s'", crv::log::LEVEL_ERROR)) return E_BUSY;
  return base_.GetInfo(info);
}

Error AsyncEncodedFile::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Refused("Flush() called on locked file '%s'", crv::log::LEVEL_ERROR)) return E_BUSY;
  return base_.Flush();
}

Error AsyncEncodedFile::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Refused("Close() called on locked file '%s'", crv::log::LEVEL_ERROR)) return E_BUSY;
  return base_.Close();
}

Key AsyncEncodedFile::GetEKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  Refused("GetEKey() called on locked file '%s'", crv::log::LEVEL_WARNING);
  return base_.GetEKey();
}

// Tries the header with resident data first, so a complete header or a final error is answered
// without touching the token. Otherwise the file is locked and the state takes over.
Error AsyncEncodedFile::Initialize(AsyncToken& token) {
  InitState* state = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (base_.IsWriting() || base_.IsInitialised()) return E_SUCCESS;
    if (Refused("Initialize() called on locked file '%s'", crv::log::LEVEL_ERROR)) return E_BUSY;
    Error e;
    {
      ScopedBaseOptions residentOnly(&base_, kResidentOnlyOption);
      e = base_.HeaderStepPartial();
    }
    if (e == E_SUCCESS || !Missing(e)) return e;
    const Error started = StartInitialization(token.GetId(true), &state);
    if (started != E_SUCCESS) return started;
  }
  // The lock flag, not the mutex, keeps other callers out from here on.
  const Error r = state->Run();
  // If Run finished without waiting, this drops the last reference: the file is unlocked and a
  // failure also lands on the token before the return.
  state->Release();
  return r;
}

// Under the mutex: locks the file and counts the operation on the caller's token.
Error AsyncEncodedFile::StartInitialization(uint64_t callerId, InitState** out) {
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  // Counted before the state exists and the flag is set, so a failure here leaves nothing to undo.
  // The count keeps the token from completing until the state is destroyed.
  if (table == nullptr || callerId == 0 || !table->AddPending(callerId, 1, false)) return E_FAILURE;
  auto* state = new InitState(this, callerId, true);
  state->pendingAdded = true;
  locked_ = true;
  *out = state;
  return E_SUCCESS;
}

// Covers the whole encoded file, so no header is needed to map a range.
Error AsyncEncodedFile::MakeResident(AsyncToken& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!resident_) return E_UNSUPPORTED_QUERY_TYPE;
  if (Refused("MakeResident() called on locked file '%s'", crv::log::LEVEL_ERROR)) return E_BUSY;
  return resident_->MakeResident(token);
}

// The file is initialised (or its lock flag is held by the caller).
Error AsyncEncodedFile::SpanResident(AsyncToken& token, const FileSpan& span) {
  FileSpan encoded;
  const Error e = base_.GetEncodedSpan(span, &encoded);
  if (e != E_SUCCESS) return e;
  return resident_->MakeResident(token, encoded);
}

Error AsyncEncodedFile::MakeResident(AsyncToken& token, const FileSpan& span) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!resident_ || control_ == nullptr) return E_UNSUPPORTED_QUERY_TYPE;
  if (Refused("MakeResident() called on locked file '%s'", crv::log::LEVEL_ERROR)) return E_BUSY;
  // A span over the full content is the whole encoded file, which can be requested before the
  // header is known.
  if (span.offset == 0 && (span.size == base_.GetCSize() || span.size == kSpanToEnd)) {
    return resident_->MakeResident(token);
  }
  {
    ScopedBaseOptions residentOnly(&base_, kResidentOnlyOption);
    if (base_.IsResident(span)) return E_SUCCESS;
  }
  // With the header known, the span can be mapped and requested on the caller's token directly.
  if (base_.IsInitialised() || base_.IsWriting()) return SpanResident(token, span);

  AsyncTokenTable* table = AsyncTokenTable::Instance();
  const uint64_t callerId = token.GetId(true);
  if (table == nullptr || callerId == 0 || !table->AddPending(callerId, 1, false)) return E_FAILURE;
  auto* state = new ResidentState(this, callerId, span);
  state->pendingAdded = true;
  locked_ = true;
  // Must come before the initialisation runs: completions may run inside the calls below, and the
  // state's destructor takes this mutex through Unlock.
  lock.unlock();

  // The initialisation reports to the state's own token; its lock flag is ours.
  auto* init = new InitState(this, state->own.GetId(true), false);
  init->pendingAdded = init->callerId != 0 && table->AddPending(init->callerId, 1, false);
  Error r = init->pendingAdded ? init->Run() : E_FAILURE;
  // If the header was finished at once, this removes the pending count from the state's own token.
  // If not, the bound completion still holds a reference.
  init->Release();
  if (r == E_SUCCESS) {
    state->own = AsyncToken();
    r = SpanResident(token, span);
  } else if (r == E_ASYNC) {
    // Written before binding for the same reason as in Run: the callback may already have replaced
    // it when BindCompletion returns.
    state->result = E_ASYNC;
    state->AddRef();
    BindCompletion(control_, state->own, state, &ResidentState::OnCompletion);
  }
  // Answered here: the caller has the result, the token need not carry it.
  if (r != E_ASYNC) state->result = E_SUCCESS;
  // Unlocks the file now, unless the header is still awaited; then the completion holds the last
  // reference.
  state->Release();
  return r;
}

}  // namespace kavo
