/*
 * Answers queries from local storage and downloads what is missing there. A handler from
 * CreateStreamingHandler passes its Query to AsyncStreamerImpl, which normally asks the inner
 * handler first, then locates the key through an index, plans the missing runs and starts a
 * DownloadReceiver for each. Queries with QF_MAKE_RESIDENT return E_ASYNC once the runs are
 * started; others wait for the receivers and read storage again. mutex_ guards the shutdown flag
 * and the receivers' ended flags, receiversMutex_ the list used for cancelling, and statsMutex_
 * the counters kept per token.
 */
#include "kavo/async/AsyncStreamer.h"

#include <algorithm>
#include <chrono>

#include "base/log/crv/Record.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/async/AsyncTokenTable.h"
#include "kavo/async/CompletionHandler.h"
#include "kavo/async/Dispatcher.h"
#include "kavo/game/async/AsyncStreamerImpl.h"
#include "kavo/game/async/DownloadReceiver.h"
#include "kavo/static_archive/StaticArchiveIndex.h"
#include "kavo/static_archive/StaticArchiveIndexGroup.h"
#include "qhl_dl2/downloader/Downloader.h"

namespace kavo {
namespace detail {
namespace {

constexpr const char* kChannel = "AsyncStreamer";

QueryResult Fail(int32_t error) {
  QueryResult r;
  r.error = error;
  return r;
}

// Lets UrlOf join the parts with single slashes: "cdn/game/" becomes "/cdn/game". An empty path
// stays empty and "/" stays as it is.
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
  // Questions about residency go straight to local storage; only Query can start a download.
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
  // Counted, so the streamer's body lives at least as long as this handler.
  Corvanta::Lock::RefPtr<AsyncStreamerImpl> body_;
  std::string area_;
  // Not counted: whoever creates the handler must keep the inner one alive for as long as it is
  // used.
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
  // A key of any other length is ignored.
  if (p.keyLength == 16 || p.keyLength == 32) pangolin_.Set(p.key, p.keyLength);
  stats_.reserve(16);
}

AsyncStreamerImpl::~AsyncStreamerImpl() = default;

void AsyncStreamerImpl::AddReceiver(DownloadReceiver* receiver) {
  std::lock_guard<std::mutex> lock(receiversMutex_);
  receivers_.emplace_back(receiver);
}

// The order of the list has no meaning, so the last entry fills the gap. A receiver that is not on
// the list is ignored.
void AsyncStreamerImpl::RemoveReceiver(DownloadReceiver* receiver) {
  std::lock_guard<std::mutex> lock(receiversMutex_);
  auto it = std::find_if(receivers_.begin(), receivers_.end(), [&](const auto& r) { return r.Get() == receiver; });
  if (it == receivers_.end()) return;
  if (it != receivers_.end() - 1) *it = std::move(receivers_.back());
  receivers_.pop_back();
}

// The flag changes under the mutex that WaitForReceivers holds while it checks, so a waiter cannot
// miss the notification between its check and its sleep.
void AsyncStreamerImpl::MarkEnded(DownloadReceiver* receiver) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver->ended = true;
  }
  receiverDone_.notify_all();
}

// The check and the use of asyncControl_ share one lock, so Shutdown cannot set its flag between
// them. After a shutdown the caller gets null.
std::shared_ptr<Dispatcher> AsyncStreamerImpl::DispatcherForWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutDown_) return nullptr;
  return asyncControl_->GetDispatcher();
}

// lock must hold mutex_ on entry and holds it again on return; in between it is released so that
// MarkEnded can get in. An empty list returns at once.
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
    // The work run here may end a receiver, and MarkEnded needs mutex_, so holding the lock across
    // RunOne would deadlock.
    lock.unlock();
    const bool ran = self->RunOne(false);
    lock.lock();
    // The queue was empty. The wait is kept to a millisecond because newly queued work does not
    // signal receiverDone_, and this thread has to come back and serve it.
    if (!ran) receiverDone_.wait_for(lock, std::chrono::milliseconds(1), ended);
  }
}

// runs is 1 for a request issued and -1 for one taken back. The casts make this arithmetic modulo
// 2^32, where adding 0xFFFFFFFF is the same as subtracting 1.
void AsyncStreamerImpl::AddRequestStats(uint64_t tokenId, uint64_t size, int32_t runs) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  auto it = std::find_if(stats_.begin(), stats_.end(), [&](const TokenStats& s) { return s.tokenId == tokenId; });
  if (it == stats_.end()) {
    // Taking back must not create a record, for example when the token's record has already been
    // removed.
    if (runs < 0) return;
    // Grows by half: 16 records make room for at least 24, then 36.
    if (stats_.size() == stats_.capacity()) stats_.reserve(stats_.size() * 3 / 2);
    stats_.push_back(TokenStats{tokenId, {}});
    it = stats_.end() - 1;
  }
  it->stats.requestsIssued += static_cast<uint32_t>(runs);
  it->stats.bytesRequested += static_cast<uint32_t>(size) * static_cast<uint32_t>(runs);
}

void AsyncStreamerImpl::TakeBackRequestStats(uint64_t tokenId, uint64_t size) { AddRequestStats(tokenId, size, -1); }

// Creates no record, unlike AddRequestStats: bytes that arrive after RemoveTokenStats are not
// counted.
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

// Runs when the control reports the token complete, so records do not pile up. As in
// RemoveReceiver, the last record fills the gap.
void AsyncStreamerImpl::RemoveTokenStats(uint64_t tokenId) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  auto it = std::find_if(stats_.begin(), stats_.end(), [&](const TokenStats& s) { return s.tokenId == tokenId; });
  if (it == stats_.end()) return;
  if (it != stats_.end() - 1) *it = stats_.back();
  stats_.pop_back();
}

// Gives E_NOT_FOUND for a token that has issued no request, and also once its record was removed
// on completion.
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

// The token gets E_CANCEL before its downloads are stopped, so the result is already set when
// their receivers end. An id of 0 stands for no token and cancels the downloads of all receivers
// on the list.
void AsyncStreamerImpl::Cancel(uint64_t tokenId) {
  if (tokenId != 0) {
    if (AsyncTokenTable* table = AsyncTokenTable::Instance()) table->SetResult(tokenId, E_CANCEL, false);
  }
  CancelDownloads(tokenId);
}

// Works on a copy of the list, so that receiversMutex_ is free while the downloader runs and a
// receiver that ends can take itself off. The copied references keep the receivers alive
// meanwhile.
void AsyncStreamerImpl::CancelDownloads(uint64_t tokenId) {
  std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>> snapshot;
  {
    std::lock_guard<std::mutex> lock(receiversMutex_);
    snapshot = receivers_;
  }
  for (const auto& r : snapshot) {
    if (tokenId == 0 || r->TokenId() == tokenId) downloader_->Cancel(r->DownloadId());
  }
}

// The flag comes first, so that a query which checks it from now on starts nothing new; then the
// downloads on the list are cancelled.
void AsyncStreamerImpl::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutDown_ = true;
  }
  CancelDownloads(0);
}

bool AsyncStreamerImpl::Cancelled(const QueryParams& q) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CancelledLocked(q);
}

// The caller must hold mutex_, which guards shutDown_.
bool AsyncStreamerImpl::CancelledLocked(const QueryParams& q) const {
  return shutDown_ || (q.token && q.token->IsCancelled());
}

// Finds out where the key's bytes lie on the server. The group index is asked first and gives a
// place inside an archive; the file index is asked only when the group gave none. A key found in
// neither is no error: located stays false and the key is requested under its own name.
Error AsyncStreamerImpl::Locate(const QueryParams& q, const std::string& area, QueryPlan& plan) const {
  plan.key = q.key;
  plan.span = q.span;
  StaticArchiveIndexGroup* group = nullptr;
  StaticArchiveIndex* files = nullptr;
  if (area == "data") {
    group = dataGroup_.Get();
    files = dataFiles_.Get();
  } else if (area == "patch") {
    group = patchGroup_.Get();
    files = patchFiles_.Get();
    // For patches the whole key is fetched, whatever part of it was asked for.
    plan.span = kWholeKeySpan;
  }
  if (group) {
    Error e = group->Find(plan.entry, &plan.archiveKey, plan.key);
    if (e == E_SUCCESS)
      plan.located = plan.inGroup = true;
    else if (e != E_NOT_FOUND)
      return e;
  }
  if (!plan.inGroup && files) {
    FileSpan found;
    Key full;
    if (files->Find(found, plan.key, &full) == E_SUCCESS) {
      plan.entry = found;
      plan.located = true;
      // The URL and the receiver are made from plan.key, so the full key from the index replaces
      // the one asked with.
      if (!full.IsEmpty()) plan.key = full;
    }
  }
  return E_SUCCESS;
}

std::string AsyncStreamerImpl::UrlOf(const std::string& area, const QueryPlan& plan) const {
  char cdnPath[64];
  // A key inside an archive has no file of its own, so the archive's file is requested, and
  // RequestFor adds the entry's offset.
  const Key& cdnKey = plan.inGroup ? plan.archiveKey : plan.key;
  cdnKey.ToCdnPath(cdnPath, sizeof cdnPath);
  return requestPath_ + "/" + area + "/" + cdnPath;
}

// Without a token tokenId is left alone and the query goes on without pending counts or
// statistics. A closed token is detached before its id is taken, unless QF_NO_TOKEN_REGISTRATION
// is set. An id of 0 from GetId means that none could be allocated.
Error AsyncStreamerImpl::TakeTokenId(const QueryParams& q, QueryPlan& plan) {
  if (!q.token) return E_SUCCESS;
  if (q.token->IsClosed() && !plan.noRegistration) q.token->Detach();
  plan.tokenId = q.token->GetId(true);
  if (plan.tokenId != 0) return E_SUCCESS;
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "token allocation failed: token table is full").Emit();
  return E_INSUFFICIENT_CAPACITY;
}

// Lists the parts of the span that storage lacks: if bytes 40 to 59 of 100 are held, the runs are
// 0 to 39 and 60 to 99. Returns true when there are more than one pass can take, and Query may
// then come back for the rest.
bool AsyncStreamerImpl::PlanRuns(const QueryPlan& plan, bool oneRun, IResidentHandler* inner,
                                 std::vector<FileSpan>& runs) const {
  if (oneRun || plan.span.size == 0 || plan.sizeQuestion) {
    runs.push_back(plan.span);
    return false;
  }
  FileSpan found[kMaxRunsPerPass];
  uint32_t count = 0;
  if (inner->GetResidentSpans(plan.key, plan.span, false, found, kMaxRunsPerPass, &count) != E_SUCCESS) {
    runs.push_back(plan.span);  // nothing of the key is held locally
    return false;
  }
  // count tells how many runs exist, which can be more than found has room for, so it is cut to
  // the array's size.
  runs.assign(found, found + std::min(count, kMaxRunsPerPass));
  return count > kMaxRunsPerPass;
}

ReceiverParams AsyncStreamerImpl::ReceiverFor(const QueryParams& q, const QueryPlan& plan, const FileSpan& run,
                                              uint32_t requestId, IResidentHandler* inner,
                                              const Corvanta::Lock::RefPtr<CompletionHandler>& completion) const {
  ReceiverParams rp;
  rp.requestId = requestId;
  rp.tokenId = plan.tokenId;
  rp.inner = inner;
  rp.data = q.data;
  rp.key = plan.key;
  if (plan.inGroup) rp.archiveKey = plan.archiveKey;
  // A size question fetches no content, so its span is empty.
  rp.itemSpan = plan.sizeQuestion ? FileSpan{0, 0} : run;
  if (plan.located) rp.entrySpan = plan.entry;
  rp.synchronous = !plan.residency;
  // A waiting read can have its bytes put straight into the caller's buffer. A residency query
  // returns before they arrive, when that buffer may be gone, so it gets no target.
  if (!plan.residency && !plan.sizeQuestion) {
    rp.target = static_cast<uint8_t*>(q.data);
    rp.targetSpan = q.span;
  }
  rp.completion = completion;
  rp.contentCallback = contentCallback_ ? &contentCallback_ : nullptr;
  return rp;
}

qhl::DownloadRequest AsyncStreamerImpl::RequestFor(const QueryParams& q, const QueryPlan& plan,
                                                   const FileSpan& run) const {
  qhl::DownloadRequest request;
  request.type = plan.sizeQuestion ? qhl::DOWNLOAD_REQ_SIZE : qhl::DOWNLOAD_REQ_GET;
  request.path = qhl::URL::FromPath(plan.url.c_str());
  if (plan.sizeQuestion) {
    request.offset = 0;
    request.size = 0;
  } else {
    // Runs count from the start of the key, the request from the start of the file: offset 100 of
    // an entry at 5000 is requested at 5100.
    request.offset = run.offset + plan.entry.offset;
    request.size = run.size;
  }
  request.priority = plan.residency ? 0 : 1;
  if (q.flags & QF_REFETCH) request.flags = qhl::DOWNLOAD_FLAG_RETRY;
  return request;
}

// Starts one download per run and adds each receiver to mine. After an error the earlier runs are
// still going, so the caller must hand mine to AbandonRuns.
int32_t AsyncStreamerImpl::IssueRuns(const QueryParams& q, const QueryPlan& plan, const std::vector<FileSpan>& runs,
                                     uint32_t requestId, IResidentHandler* inner,
                                     const Corvanta::Lock::RefPtr<CompletionHandler>& completion,
                                     std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>>& mine) {
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  for (FileSpan run : runs) {
    // Other keys follow in the archive, so a run must not reach past this entry's end.
    if (plan.inGroup) run = run.Clip(plan.entry.size);
    if (plan.tokenId) {
      // Counted before the download starts: its receiver may end on another thread before Download
      // returns, and the token must not seem complete by then.
      if (!table || !table->AddPending(plan.tokenId, 1, plan.noRegistration)) return E_FAILURE;
      AddRequestStats(plan.tokenId, run.size, 1);
    }
    Corvanta::Lock::RefPtr<DownloadReceiver> receiver(
        new DownloadReceiver(this, ReceiverFor(q, plan, run, requestId, inner, completion)));
    const uint64_t id = qhl::Download(*downloader_, RequestFor(q, plan, run), receiver.Get());
    if (id == 0) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to issue download request").Emit();
      // No receiver ends for this run: its pending operation and counts
      // are given back here.
      if (plan.tokenId) {
        table->RemovePending(plan.tokenId, 1);
        TakeBackRequestStats(plan.tokenId, run.size);
      }
      return E_NOT_AVAILABLE;
    }
    mine.push_back(receiver);
  }
  return E_SUCCESS;
}

void AsyncStreamerImpl::AbandonRuns(const QueryPlan& plan,
                                    const std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>>& mine) {
  // The runs already started are not reported: the caller gets no E_ASYNC
  // answer to match them with.
  for (const auto& r : mine) {
    r->SuppressReport();
    downloader_->Cancel(r->DownloadId());
  }
  // Cancelled receivers may still be using the caller's buffer, so this returns only once they
  // have ended.
  if (!plan.residency || !mine.empty()) {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForReceivers(lock, mine);
  }
}

// mine must not be empty, which Query ensures by returning early when there are no runs. The first
// failure in order of issue gives the answer, or the last run's result if none failed. Only a
// single run can report the buffer as filled, since several runs each bring just a part.
QueryResult AsyncStreamerImpl::AwaitRuns(const std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>>& mine,
                                         bool* filled) {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitForReceivers(lock, mine);
  const DownloadReceiver* chosen = mine.back().Get();
  for (const auto& r : mine) {
    if (r->Result().error != E_SUCCESS) {
      chosen = r.Get();
      break;
    }
  }
  *filled = mine.size() == 1 && mine.back()->FilledTarget();
  return chosen->Result();
}

QueryResult AsyncStreamerImpl::Query(const QueryParams& q, const std::string& area, IResidentHandler* inner) {
  if (Cancelled(q)) return Fail(E_CANCEL);
  // Allocating keys and writing data concern local storage alone, so they never lead to a
  // download.
  if (q.kind & (QA_ALLOC_KEY | QA_WRITE_DATA)) return inner->Query(q);
  const bool localOnly = (q.flags & QF_LOCAL_ONLY) != 0;
  const bool sourceFirst = (q.flags & QF_SOURCE_FIRST) != 0;
  // One flag forbids downloading and the other begins with it, so no answer can satisfy both.
  if (localOnly && sourceFirst) return Fail(E_NOT_AVAILABLE);
  bool oneRun = sourceFirst;
  if (!sourceFirst) {
    QueryResult r = inner->Query(q);
    // Only these two errors lead on to a download; success or any other error is the final answer.
    if (localOnly || (r.error != E_NOT_FOUND && r.error != E_NOT_AVAILABLE)) return r;
    // With E_NOT_FOUND the whole span is requested in one run. After E_NOT_AVAILABLE parts may be
    // held, so PlanRuns looks for the gaps.
    oneRun = r.error == E_NOT_FOUND;
  }

  QueryPlan plan;
  if (Error e = Locate(q, area, plan); e != E_SUCCESS) return Fail(e);
  plan.sizeQuestion = (q.kind & QA_READ_DATA) == 0;
  // The index entry already has the size, so no request is made and no token id is taken.
  if (plan.sizeQuestion && plan.located) {
    QueryResult r;
    r.size = plan.entry.size;
    return r;
  }
  // A span to the end of a key of known size is asked from its own offset.
  if (plan.located) plan.span = plan.span.Clip(plan.entry.size);
  plan.url = UrlOf(area, plan);
  plan.residency = (q.flags & QF_MAKE_RESIDENT) != 0;
  plan.noRegistration = (q.flags & QF_NO_TOKEN_REGISTRATION) != 0;
  if ((q.flags & QF_REFETCH) && !plan.noRegistration) {
    crv::log::Record record(crv::log::LEVEL_INFO, kChannel, __FILE__, __LINE__, "Retrying download: E-key %s, span %s");
    record.AddString(plan.key.ToHexString().c_str());
    AddFileSpanToLog(record, q.span).Emit();
  }
  if (Error e = TakeTokenId(q, plan); e != E_SUCCESS) return Fail(e);

  // Each pass fetches at most kMaxRunsPerPass gaps. Another follows only if the last plan had more
  // of them and storage still reports E_NOT_AVAILABLE.
  for (;;) {
    std::vector<FileSpan> runs;
    const bool more = PlanRuns(plan, oneRun, inner, runs);
    // After the first pass storage may hold part of the span, so later passes ask only for the
    // gaps.
    oneRun = false;
    // Nothing is missing any more, for instance because another query fetched it meanwhile, so
    // storage can answer.
    if (runs.empty()) return inner->Query(q);

    uint32_t requestId = 0;
    // Taken while the control is known to be alive: a receiver that ends
    // after the shutdown still reports to it, so no token waits for ever.
    Corvanta::Lock::RefPtr<CompletionHandler> completion;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A cancel or shutdown may have come since the check at the top, as locating and planning
      // ran without the lock.
      if (CancelledLocked(q)) return Fail(E_CANCEL);
      requestId = NextAsyncRequestId();
      if (plan.residency) completion = asyncControl_->GetCompletionHandler();
    }
    std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>> mine;
    if (int32_t e = IssueRuns(q, plan, runs, requestId, inner, completion, mine); e != E_SUCCESS) {
      AbandonRuns(plan, mine);
      return Fail(e);
    }
    // Only the runs of this pass are started for a residency query. requestId lets the caller
    // match the receivers' reports, and hasRequest gives the number of runs.
    if (plan.residency) {
      QueryResult r;
      r.error = E_ASYNC;
      r.requestId = requestId;
      r.hasRequest = static_cast<uint8_t>(mine.size());
      return r;
    }
    bool filled = false;
    QueryResult answer = AwaitRuns(mine, &filled);
    if (answer.error != E_SUCCESS || plan.sizeQuestion) return answer;
    // Storage still gives the answer; it need not copy bytes the caller's
    // buffer already holds.
    QueryParams read = q;
    if (filled) read.data = nullptr;
    answer = inner->Query(read);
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
  // Registers the streamer with the control, whose Cancel, NotifyTokenComplete and Shutdown then
  // reach the three methods at the end of this class.
  params.asyncControl->AddSubsystem(streamer.Get());
  out = streamer;
  return E_SUCCESS;
}

Error AsyncStreamer::CreateStreamingHandler(Corvanta::Lock::RefPtr<IResidentHandler>& out, const char* area,
                                            IResidentHandler* inner) {
  if (!inner) return E_INVALID_ARGUMENT;
  // The handler is constructed with a count of 1, which Adopt takes over instead of adding another
  // reference.
  out = Corvanta::Lock::RefPtr<IResidentHandler>::Adopt(new detail::AsyncStreamingHandler(impl_.Get(), area, inner));
  return E_SUCCESS;
}

Error AsyncStreamer::GetTokenStats(StreamTokenStats* out, AsyncToken& token) {
  return impl_->GetTokenStats(out, token);
}

void AsyncStreamer::Cancel(AsyncControl*, uint64_t tokenId) { impl_->Cancel(tokenId); }
void AsyncStreamer::OnTokenComplete(AsyncControl*, uint64_t tokenId) { impl_->RemoveTokenStats(tokenId); }
void AsyncStreamer::Shutdown(AsyncControl*, bool) { impl_->Shutdown(); }

}  // namespace kavo
