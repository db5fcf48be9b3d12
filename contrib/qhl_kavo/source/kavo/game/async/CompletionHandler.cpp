#include "kavo/async/CompletionHandler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/lock/RefPtr.h"
#include "base/log/crv/Record.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/async/AsyncTokenTable.h"

namespace kavo {

namespace {

constexpr const char* kChannel = "CompletionHandler";
constexpr size_t kInitialPendingCapacity = 16;

std::atomic<uint32_t> g_lastRequestId{0};

// Raises the token's in-use count for the length of one query.
class InUse {
 public:
  explicit InUse(AsyncToken* token) : token_(token) {
    if (token_) token_->AddInUse();
  }
  ~InUse() {
    if (token_) token_->ReleaseInUse();
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  AsyncToken* token_;
};

}  // namespace

namespace detail {

// A registered E_ASYNC answer. The query copy's token, when set, points at the
// entry's own token, which names the caller's id without owning it, so it
// stays valid after the caller's token is gone.
struct PendingQuery {
  uint32_t requestId = 0;
  int32_t outstanding = 0;
  QueryParams query;
  AsyncToken token;

  PendingQuery() = default;
  PendingQuery(PendingQuery&& other) noexcept
      : requestId(other.requestId), outstanding(other.outstanding), query(other.query), token(std::move(other.token)) {
    if (query.token) query.token = &token;
  }
  PendingQuery& operator=(PendingQuery&& other) noexcept {
    requestId = other.requestId;
    outstanding = other.outstanding;
    query = other.query;
    token.Forget();  // never owned: nothing to give back to the table
    token = std::move(other.token);
    if (query.token) query.token = &token;
    return *this;
  }
  ~PendingQuery() { token.Forget(); }
};

class CompletionHandlerImpl {
 public:
  CompletionHandlerImpl(IQueryHandler* inner, std::chrono::milliseconds registrationWait)
      : inner_(inner), registrationWait_(registrationWait) {
    pending_.reserve(kInitialPendingCapacity);
  }
  virtual ~CompletionHandlerImpl();

  virtual QueryResult Query(QueryParams query);
  void OnActionComplete(uint32_t requestId, int32_t result);

  size_t PendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
  }
  size_t PendingCapacity() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.capacity();
  }

 private:
  std::mutex mutex_;
  std::condition_variable registered_;
  Corvanta::Lock::RefPtr<IQueryHandler> inner_;
  std::chrono::milliseconds registrationWait_;
  std::vector<PendingQuery> pending_;
};

CompletionHandlerImpl::~CompletionHandlerImpl() {
  // Whoever would have reported these requests is gone with the last
  // reference: their work is given up, so that no token waits for ever.
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  for (PendingQuery& p : pending_) {
    const uint64_t id = p.query.token ? p.token.GetId(false) : 0;
    if (id == 0 || !table) continue;
    table->SetResult(id, E_CANCEL, false);
    table->RemovePending(id, 1);
  }
}

QueryResult CompletionHandlerImpl::Query(QueryParams query) {
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  InUse inUse(query.token);
  if (query.token) {
    uint64_t id = query.token->GetId(false);
    if (id != 0 && table && table->IsCancelled(id)) {
      QueryResult cancelled;
      cancelled.error = E_CANCEL;
      return cancelled;
    }
  }

  QueryResult result = inner_->Query(query);
  while (result.error == E_DATA_ERROR) {
    uint32_t retries = QueryRetryCount(query.flags);
    if (retries >= kQueryRetryCountMax) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "exceeded maximum retries").Emit();
      return result;
    }
    query.flags = WithQueryRetryCount(query.flags | QF_REFETCH | QF_NO_PATCH, retries + 1);
    result = inner_->Query(query);
  }
  if (result.error != E_ASYNC) return result;

  if (result.requestId == 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "asynchronous answer without a request id for key %s")
        .AddString(query.key.ToHexString().c_str())
        .Emit();
    QueryResult failed;
    failed.error = E_FAILURE;
    return failed;
  }

  PendingQuery entry;
  entry.requestId = result.requestId;
  // An answer that promises no completion would never be re-issued.
  entry.outstanding = std::max<int32_t>(1, result.hasRequest);
  entry.query = query;
  if (query.token) {
    uint64_t id = query.token->GetId(false);
    bool counted = true;
    if (!(query.flags & QF_NO_TOKEN_REGISTRATION)) {
      id = query.token->GetId(true);
      counted = id != 0 && table && table->AddPending(id, 1, false);
    }
    if (counted) {
      entry.token.Forget();
      entry.token = AsyncToken::Unowned(id);
      entry.query.token = &entry.token;
    } else {
      // The work runs on, but its end cannot reach the caller's token: keep
      // the entry (so the completion finds it) without a token, and report
      // the query as failed instead of promising a completion.
      entry.query.token = nullptr;
      result = QueryResult{};
      result.error = E_FAILURE;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.size() == pending_.capacity()) pending_.reserve(pending_.size() * 3 / 2);
    pending_.push_back(std::move(entry));
  }
  registered_.notify_all();
  return result;
}

void CompletionHandlerImpl::OnActionComplete(uint32_t requestId, int32_t result) {
  PendingQuery done;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto find = [&] {
      return std::find_if(pending_.begin(), pending_.end(),
                          [&](const PendingQuery& p) { return p.requestId == requestId; });
    };
    auto it = find();
    // The answering layer may report before its E_ASYNC answer got here.
    if (it == pending_.end()) {
      registered_.wait_for(lock, registrationWait_, [&] { return (it = find()) != pending_.end(); });
      if (it == pending_.end()) {
        lock.unlock();
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "completion of request %d without a registered query after %d ms")
            .AddUInt(requestId)
            .AddInt64(registrationWait_.count())
            .Emit();
        return;
      }
    }
    if (--it->outstanding > 0) return;
    done = std::move(*it);
    if (it != pending_.end() - 1) *it = std::move(pending_.back());
    pending_.pop_back();
  }

  if (result == 0) {
    QueryParams again = done.query;
    again.flags = (again.flags | QF_NO_TOKEN_REGISTRATION) & ~uint32_t{QF_SOURCE_FIRST};
    // A second E_ASYNC registers a new entry that carries the counted work on.
    if (Query(again).error == E_ASYNC) return;
  }
  if (done.query.token) {
    uint64_t id = done.token.GetId(false);
    AsyncTokenTable* table = AsyncTokenTable::Instance();
    if (id != 0 && table) table->RemovePending(id, 1);
  }
}

}  // namespace detail

CompletionHandler::CompletionHandler(const Parameters& params)
    : impl_(std::make_unique<detail::CompletionHandlerImpl>(params.inner, params.registrationWait)) {}

CompletionHandler::~CompletionHandler() = default;

QueryResult CompletionHandler::Query(const QueryParams& params) { return impl_->Query(params); }

void CompletionHandler::OnActionComplete(uint32_t requestId, int32_t result) {
  impl_->OnActionComplete(requestId, result);
}

size_t CompletionHandler::PendingCount() { return impl_->PendingCount(); }
size_t CompletionHandler::PendingCapacity() { return impl_->PendingCapacity(); }

CompletionHandler* CreateCompletionHandler(const CompletionHandler::Parameters& params, Error* error) {
  if (!params.inner) {
    if (error) *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  auto* handler = new CompletionHandler(params);
  handler->AddRef();
  if (params.asyncControl && !params.asyncControl->SetCompletionHandler(handler)) {
    handler->Release();
    if (error) *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  return handler;
}

uint32_t NextAsyncRequestId() {
  uint32_t id;
  do {
    id = g_lastRequestId.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (id == 0);
  return id;
}

namespace internal {
void SetNextAsyncRequestIdForTesting(uint32_t last) { g_lastRequestId.store(last, std::memory_order_relaxed); }
}  // namespace internal

}  // namespace kavo
