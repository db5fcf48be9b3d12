/*
 * Answers storage queries from local data first and downloads what is missing. A query goes
 * through the area's handler to the shared body, which locates the key in an archive or file
 * index, starts one download receiver per missing run, and then either returns E_ASYNC or waits
 * and reads local storage again. mutex_ guards the shutdown flag and the receivers' ended flags,
 * while the receiver list and the per-token counters have a mutex each. The control calls back to
 * cancel tokens, drop their counters and shut down.
 */
#include "kavo/async/AsyncStreamer.h"

#include <algorithm>
#include <chrono>

#include "base/log/crv/Record.h"
#include "downloader/Downloader.h"
#include "game/async/AsyncStreamerImpl.h"
#include "game/async/DownloadReceiver.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/async/AsyncTokenTable.h"
#include "kavo/async/CompletionHandler.h"
#include "kavo/async/Dispatcher.h"
#include "kavo/static_archive/StaticArchiveIndex.h"
#include "kavo/static_archive/StaticArchiveIndexGroup.h"

namespace kavo {
namespace detail {
namespace {

constexpr const char* kChannel = "AsyncStreamer";

QueryResult Fail(int32_t error) {
  QueryResult r;
  r.error = error;
  return r;
}

// Gives a leading slash and drops one trailing separator, so "a/b/" becomes "/a/b". An empty path
// stays empty, and a lone "/" is kept by the size test.
std::string NormalisedPath(const std::string& path) {
  if (path.empty()) return {};
  std::string out = path[0] == '/' ? path : "/" + path;
  if (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

// The area's local storage seen through the streamer.
class AsyncStreamingHandler : public IResidentHandler {
 public:
  AsyncStreamingHandler(AsyncStreamerImpl* body, const char* area, IResidentHandler* inner)
      : IResidentHandler(1), body_(body), area_(area ? area : ""), inner_(inner) {}
  QueryResult Query(const QueryParams& q) override { return body_->Query(q, area_, inner_); }
  // Residency questions go straight to the inner handler, so they report what is held locally and
  // never start a download.
  Error GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out, uint32_t capacity,
                         uint32_t* count) override {
    return inner_->GetResidentSpans(key, span, resident, out, capacity, count);
  }
  Error GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) override {
    return inner_->GetResidencyBatch(keys, out, count);
  }
  Error GetResidency(const Key& key, ResidencyInfo* out) override { return inner_->GetResidency(key, out); }

 protected:
  ~AsyncStreamingHandler() override = default;

 private:
  // The counted reference keeps the body alive for as long as a handler exists, even after the
  // AsyncStreamer that made it is gone.
  Corvanta::Lock::RefPtr<AsyncStreamerImpl> body_;
  std::string area_;
  // A plain pointer that takes no reference: the inner handler has to outlive this one.
  IResidentHandler* inner_;
};

}  // namespace

AsyncStreamerImpl::AsyncStreamerImpl(const AsyncStreamer::Parameters& p)
    : asyncControl_(p.asyncControl),
      dataGroup_(p.dataGroupIndex),
      patchGroup_(p.patchGroupIndex),
      dataFiles_(p.dataFileIndex),
      patchFiles_(p.patchFileIndex),
      downloader_(p.downloader),
      contentCallback_(p.contentCallback),
      requestPath_(NormalisedPath(p.cdnPath)) {
  // A key of another length is ignored without an error, and pangolin_ stays as constructed.
  if (p.keyLength == 16 || p.keyLength == 32) pangolin_.Set(p.key, p.keyLength);
  stats_.reserve(16);
}

AsyncStreamerImpl::~AsyncStreamerImpl() = default;

void AsyncStreamerImpl::AddReceiver(DownloadReceiver* receiver) {
  std::lock_guard<std::mutex> lock(receiversMutex_);
  receivers_.emplace_back(receiver);
}

void AsyncStreamerImpl::RemoveReceiver(DownloadReceiver* receiver) {
  std::lock_guard<std::mutex> lock(receiversMutex_);
  auto it = std::find_if(receivers_.begin(), receivers_.end(), [&](const auto& r) { return r.Get() == receiver; });
  if (it == receivers_.end()) return;
  // The last element fills the gap, so the list keeps no order. The test avoids moving an element
  // onto itself.
  if (it != receivers_.end() - 1) *it = std::move(receivers_.back());
  receivers_.pop_back();
}

// The flag is set under the mutex that waiters hold while they test it, so a wake-up cannot fall
// between their test and their wait.
void AsyncStreamerImpl::MarkEnded(DownloadReceiver* receiver) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver->ended = true;
  }
  receiverDone_.notify_all();
}

// Null once shut down. The control is touched only under the mutex with the flag still clear, and
// the shared pointer keeps the dispatcher alive after the lock is released.
std::shared_ptr<Dispatcher> AsyncStreamerImpl::DispatcherForWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutDown_) return nullptr;
  return asyncControl_->GetDispatcher();
}

// The caller holds mutex_ through `lock` and holds it again on return. An empty list counts as
// ended at once.
void AsyncStreamerImpl::WaitForReceivers(std::unique_lock<std::mutex>& lock,
                                         const std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>>& receivers) {
  auto ended = [&] { return std::all_of(receivers.begin(), receivers.end(), [](const auto& r) { return r->ended; }); };
  Dispatcher* self = Dispatcher::Current();
  if (!self) {
    receiverDone_.wait(lock, ended);
    return;
  }
  // A blocking read on the dispatcher thread (a completion action, a patch
  // run): the receivers' writes are queued behind this very wait, so the
  // queue is served here until they have ended.
  while (!ended()) {
    // The queued work may itself take mutex_, for example through MarkEnded, so the lock must not
    // be held while it runs.
    lock.unlock();
    const bool ran = self->RunOne(false);
    lock.lock();
    // With nothing to run, the wait is kept to a millisecond, so work queued later is served even
    // if nobody signals the condition.
    if (!ran) receiverDone_.wait_for(lock, std::chrono::milliseconds(1), ended);
  }
}

void AsyncStreamerImpl::AddRequestStats(uint64_t tokenId, uint64_t size, int32_t runs) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  auto it = std::find_if(stats_.begin(), stats_.end(), [&](const TokenStats& s) { return s.tokenId == tokenId; });
  if (it == stats_.end()) {
    // Taking back counts for a token without an entry must not create one.
    if (runs < 0) return;
    if (stats_.size() == stats_.capacity()) stats_.reserve(stats_.size() * 3 / 2);
    stats_.push_back(TokenStats{tokenId, {}});
    it = stats_.end() - 1;
  }
  // A `runs` of -1 becomes 4294967295, and adding that wraps round to subtracting one: 3 issued
  // requests become 2. This relies on 32-bit counters.
  it->stats.requestsIssued += static_cast<uint32_t>(runs);
  it->stats.bytesRequested += static_cast<uint32_t>(size) * static_cast<uint32_t>(runs);
}

void AsyncStreamerImpl::TakeBackRequestStats(uint64_t tokenId, uint64_t size) { AddRequestStats(tokenId, size, -1); }

// Bytes for a token without an entry are dropped, so a receiver that reports after
// RemoveTokenStats does not bring the entry back.
void AsyncStreamerImpl::AddReceivedStats(uint64_t tokenId, uint32_t bytes) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  for (TokenStats& s : stats_) {
    if (s.tokenId == tokenId) s.stats.bytesReceived += bytes;
  }
}

void AsyncStreamerImpl::AddFinishedStats(uint64_t tokenId) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  for (TokenStats& s : stats_) {
    if (s.tokenId == tokenId) ++s.stats.requestsFinished;
  }
}

void AsyncStreamerImpl::RemoveTokenStats(uint64_t tokenId) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  auto it = std::find_if(stats_.begin(), stats_.end(), [&](const TokenStats& s) { return s.tokenId == tokenId; });
  if (it == stats_.end()) return;
  if (it != stats_.end() - 1) *it = stats_.back();
  stats_.pop_back();
}

// Id 0 never matches. On E_NOT_FOUND `out` is left untouched.
Error AsyncStreamerImpl::GetTokenStats(StreamTokenStats* out, AsyncToken& token) {
  const uint64_t id = token.GetId(true);
  std::lock_guard<std::mutex> lock(statsMutex_);
  for (const TokenStats& s : stats_) {
    if (id != 0 && s.tokenId == id) {
      *out = s.stats;
      return E_SUCCESS;
    }
  }
  return E_NOT_FOUND;
}

// The token's result is set before its downloads are stopped, so E_CANCEL is in place before the
// cancelled receivers report. Id 0 names no token and cancels every listed download.
void AsyncStreamerImpl::Cancel(uint64_t tokenId) {
  if (tokenId != 0) {
    if (AsyncTokenTable* table = AsyncTokenTable::Instance()) table->SetResult(tokenId, E_CANCEL, false);
  }
  CancelDownloads(tokenId);
}

void AsyncStreamerImpl::CancelDownloads(uint64_t tokenId) {
  std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>> snapshot;
  {
    std::lock_guard<std::mutex> lock(receiversMutex_);
    // Cancelling works on a copy, outside the lock, because a receiver that ends may call
    // RemoveReceiver, which takes the same mutex. The copied references keep the receivers alive
    // meanwhile.
    snapshot = receivers_;
  }
  for (const auto& r : snapshot) {
    if (tokenId == 0 || r->TokenId() == tokenId) downloader_->Cancel(r->DownloadId());
  }
}

void AsyncStreamerImpl::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutDown_ = true;
  }
  CancelDownloads(0);
}

QueryResult AsyncStreamerImpl::Query(const QueryParams& q, const std::string& area, IResidentHandler* inner) {
  // Reads shutDown_, so it may be called only with mutex_ held.
  auto cancelled = [&] { return shutDown_ || (q.token && q.token->IsCancelled()); };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled()) return Fail(E_CANCEL);
  }
  if (q.kind & (QA_ALLOC_KEY | QA_WRITE_DATA)) return inner->Query(q);
  const bool localOnly = (q.flags & QF_LOCAL_ONLY) != 0;
  const bool sourceFirst = (q.flags & QF_SOURCE_FIRST) != 0;
  // The two flags contradict each other: one forbids a download, the other skips local storage.
  if (localOnly && sourceFirst) return Fail(E_NOT_AVAILABLE);
  bool oneRun = sourceFirst;
  if (!sourceFirst) {
    QueryResult r = inner->Query(q);
    if (localOnly || (r.error != E_NOT_FOUND && r.error != E_NOT_AVAILABLE)) return r;
    // A key unknown to local storage has no held parts to spare, so its span is asked in one
    // request. E_NOT_AVAILABLE instead leads to a split into the missing runs.
    oneRun = r.error == E_NOT_FOUND;
  }

  Key key = q.key;
  FileSpan span = q.span;
  StaticArchiveIndexGroup* group = nullptr;
  StaticArchiveIndex* files = nullptr;
  if (area == "data") {
    group = dataGroup_.Get();
    files = dataFiles_.Get();
  } else if (area == "patch") {
    group = patchGroup_.Get();
    files = patchFiles_.Get();
    // A patch is always fetched whole, whatever span the caller asked for. Areas other than these
    // two use no index and are addressed by the key itself.
    span = kWholeKeySpan;
  }

  Key archiveKey;
  FileSpan entry;
  bool located = false;
  bool inGroup = false;
  if (group) {
    Error e = group->Find(entry, &archiveKey, key);
    // Found in the group means the item lies inside an archive, with `entry` giving its place
    // there. Only E_NOT_FOUND lets the search go on to the file index.
    if (e == E_SUCCESS) located = inGroup = true;
    else if (e != E_NOT_FOUND) return Fail(e);
  }
  if (!inGroup && files) {
    FileSpan found;
    Key full;
    if (files->Find(found, key, &full) == E_SUCCESS) {
      entry = found;
      located = true;
      // The index may know a fuller key than the caller gave, and the download path and the
      // receiver need that one.
      if (!full.IsEmpty()) key = full;
    }
  }
  const bool sizeQuestion = (q.kind & QA_READ_DATA) == 0;
  // The index already holds the size, so no request is made.
  if (sizeQuestion && located) {
    QueryResult r;
    r.size = entry.size;
    return r;
  }
  // A span to the end of a key of known size is asked from its own offset.
  if (located) span = span.Clip(entry.size);

  char cdnPath[64];
  // An archived item is requested under its archive's key, a loose one under its own. With a
  // request path of "/a/b" the address starts "/a/b/data/".
  const Key& cdnKey = inGroup ? archiveKey : key;
  cdnKey.ToCdnPath(cdnPath, sizeof cdnPath);
  const std::string url = requestPath_ + "/" + area + "/" + cdnPath;
  const bool residency = (q.flags & QF_MAKE_RESIDENT) != 0;
  const bool noRegistration = (q.flags & QF_NO_TOKEN_REGISTRATION) != 0;
  if ((q.flags & QF_REFETCH) && !noRegistration) {
    crv::log::Record record(crv::log::LEVEL_INFO, kChannel, __FILE__, __LINE__, "Retrying download: E-key %s, span %s");
    record.AddString(key.ToHexString().c_str());
    AddFileSpanToLog(record, q.span).Emit();
  }

  // Stays 0 for a query without a token, which then skips all pending and counter bookkeeping.
  uint64_t tokenId = 0;
  if (q.token) {
    if (q.token->IsClosed() && !noRegistration) q.token->Detach();
    tokenId = q.token->GetId(true);
    if (tokenId == 0) {
      crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                       "token allocation failed: token table is full")
          .Emit();
      return Fail(E_INSUFFICIENT_CAPACITY);
    }
  }
  AsyncTokenTable* table = AsyncTokenTable::Instance();

  // Each pass fetches at most kMaxRunsPerPass missing runs. Only a blocking read that left runs
  // over goes round again.
  for (;;) {
    std::vector<FileSpan> runs;
    bool more = false;
    if (oneRun || span.size == 0 || sizeQuestion) {
      runs.push_back(span);
    } else {
      FileSpan found[kMaxRunsPerPass];
      uint32_t count = 0;
      if (inner->GetResidentSpans(key, span, false, found, kMaxRunsPerPass, &count) != E_SUCCESS) {
        runs.push_back(span);  // nothing of the key is held locally
      } else {
        runs.assign(found, found + std::min(count, kMaxRunsPerPass));
        // `count` can exceed the array: with three runs more than the limit, the limit is fetched
        // now and three are left for the next pass.
        more = count > kMaxRunsPerPass;
      }
    }
    oneRun = false;
    // Nothing is missing any more, as when another download filled the gap since the first read,
    // so local storage can answer.
    if (runs.empty()) return inner->Query(q);

    uint32_t requestId = 0;
    // Taken while the control is known to be alive: a receiver that ends
    // after the shutdown still reports to it, so no token waits for ever.
    Corvanta::Lock::RefPtr<CompletionHandler> completion;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled()) return Fail(E_CANCEL);
      requestId = NextAsyncRequestId();
      if (residency) completion = asyncControl_->GetCompletionHandler();
    }
    std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>> mine;
    int32_t issueError = E_SUCCESS;
    for (FileSpan run : runs) {
      if (inGroup) run = run.Clip(entry.size);
      if (tokenId) {
        // The operation is counted before its download starts, so a receiver that ends at once
        // finds it already pending.
        if (!table || !table->AddPending(tokenId, 1, noRegistration)) {
          issueError = E_FAILURE;
          break;
        }
        AddRequestStats(tokenId, run.size, 1);
      }
      qhl::DownloadRequest request;
      request.type = sizeQuestion ? qhl::DOWNLOAD_REQ_SIZE : qhl::DOWNLOAD_REQ_GET;
      request.path = qhl::URL::FromPath(url.c_str());
      if (sizeQuestion) {
        request.offset = 0;
        request.size = 0;
      } else {
        // Runs are relative to the item, requests to the downloaded file: a run at 100 in an entry
        // at 5000 is requested from 5100.
        request.offset = run.offset + entry.offset;
        request.size = run.size;
      }
      request.priority = residency ? 0 : 1;
      if (q.flags & QF_REFETCH) request.flags = qhl::DOWNLOAD_FLAG_RETRY;

      ReceiverParams rp;
      rp.requestId = requestId;
      rp.tokenId = tokenId;
      rp.inner = inner;
      rp.data = q.data;
      rp.key = key;
      if (inGroup) rp.archiveKey = archiveKey;
      rp.itemSpan = sizeQuestion ? FileSpan{0, 0} : run;
      if (located) rp.entrySpan = entry;
      rp.synchronous = !residency;
      rp.completion = completion;
      rp.contentCallback = contentCallback_ ? &contentCallback_ : nullptr;
      Corvanta::Lock::RefPtr<DownloadReceiver> receiver(new DownloadReceiver(this, rp));
      const uint64_t id = qhl::Download(*downloader_, request, receiver.Get());
      if (id == 0) {
        crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "failed to issue download request")
            .Emit();
        // No receiver ends for this run: its pending operation and counts
        // are given back here.
        if (tokenId) {
          table->RemovePending(tokenId, 1);
          TakeBackRequestStats(tokenId, run.size);
        }
        issueError = E_NOT_AVAILABLE;
        break;
      }
      mine.push_back(receiver);
    }
    if (issueError != E_SUCCESS) {
      // The runs already started are not reported: the caller gets no
      // E_ASYNC answer to match them with.
      for (const auto& r : mine) {
        r->SuppressReport();
        downloader_->Cancel(r->DownloadId());
      }
      if (!residency || !mine.empty()) {
        // The receivers were handed the caller's data and the inner handler, so the call returns
        // only after the started ones have ended.
        std::unique_lock<std::mutex> lock(mutex_);
        WaitForReceivers(lock, mine);
      }
      return Fail(issueError);
    }
    if (residency) {
      QueryResult r;
      r.error = E_ASYNC;
      r.requestId = requestId;
      // The number of downloads started under this one request id. It is cut to a byte, so
      // kMaxRunsPerPass must not exceed 255.
      r.hasRequest = static_cast<uint8_t>(mine.size());
      return r;
    }
    QueryResult answer;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      WaitForReceivers(lock, mine);
      // The first failed run decides the answer. Without one the last result stands, which for a
      // size question is the only one.
      const DownloadReceiver* chosen = mine.back().Get();
      for (const auto& r : mine) {
        if (r->Result().error != E_SUCCESS) {
          chosen = r.Get();
          break;
        }
      }
      answer = chosen->Result();
    }
    if (answer.error != E_SUCCESS || sizeQuestion) return answer;
    // The downloads only fill local storage, so the caller's data comes from this second read.
    answer = inner->Query(q);
    // Without leftover runs a repeated E_NOT_AVAILABLE is returned, which keeps the loop from
    // asking for the same data for ever.
    if (answer.error == E_NOT_AVAILABLE && more) continue;
    return answer;
  }
}

}  // namespace detail

AsyncStreamer::~AsyncStreamer() = default;

Error AsyncStreamer::Create(Corvanta::Lock::RefPtr<AsyncStreamer>& out, const Parameters& params) {
  if (!params.asyncControl || !params.downloader) return E_INVALID_ARGUMENT;
  Corvanta::Lock::RefPtr<AsyncStreamer> streamer(new AsyncStreamer);
  streamer->impl_ = Corvanta::Lock::RefPtr<detail::AsyncStreamerImpl>(new detail::AsyncStreamerImpl(params));
  // Registration comes after impl_ is set, because the control's callbacks use it without a check.
  params.asyncControl->AddSubsystem(streamer.Get());
  out = streamer;
  return E_SUCCESS;
}

Error AsyncStreamer::CreateStreamingHandler(Corvanta::Lock::RefPtr<IResidentHandler>& out, const char* area,
                                            IResidentHandler* inner) {
  if (!inner) return E_INVALID_ARGUMENT;
  out = Corvanta::Lock::RefPtr<IResidentHandler>::Adopt(new detail::AsyncStreamingHandler(impl_.Get(), area, inner));
  return E_SUCCESS;
}

Error AsyncStreamer::GetTokenStats(StreamTokenStats* out, AsyncToken& token) { return impl_->GetTokenStats(out, token); }

void AsyncStreamer::Cancel(AsyncControl*, uint64_t tokenId) { impl_->Cancel(tokenId); }
// A finished token loses its counters, so GetTokenStats answers E_NOT_FOUND from then on.
void AsyncStreamer::OnTokenComplete(AsyncControl*, uint64_t tokenId) { impl_->RemoveTokenStats(tokenId); }
void AsyncStreamer::Shutdown(AsyncControl*, bool) { impl_->Shutdown(); }

}  // namespace kavo
