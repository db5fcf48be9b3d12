#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/lock/RefCounted.h"
#include "base/lock/RefPtr.h"
#include "kavo/async/AsyncStreamer.h"
#include "kavo/encoding/PangolinKey.h"
#include "qhl_dl2/downloader/DownloadRequest.h"

namespace kavo {

class CompletionHandler;
class Dispatcher;

namespace detail {

class DownloadReceiver;
struct ReceiverParams;

struct TokenStats {
  uint64_t tokenId = 0;
  StreamTokenStats stats;
};

class AsyncStreamerImpl : public Corvanta::Lock::RefCounted {
 public:
  static constexpr uint32_t kMaxRunsPerPass = 16;

  explicit AsyncStreamerImpl(const AsyncStreamer::Parameters& params);

  QueryResult Query(const QueryParams& q, const std::string& area, IResidentHandler* inner);
  void Cancel(uint64_t tokenId);
  void CancelDownloads(uint64_t tokenId);
  void Shutdown();
  void RemoveTokenStats(uint64_t tokenId);
  Error GetTokenStats(StreamTokenStats* out, AsyncToken& token);

  // Receiver side.
  void AddReceiver(DownloadReceiver* receiver);
  void RemoveReceiver(DownloadReceiver* receiver);
  void AddReceivedStats(uint64_t tokenId, uint32_t bytes);
  void AddFinishedStats(uint64_t tokenId);
  // Null when shut down or the control has no dispatcher.
  std::shared_ptr<Dispatcher> DispatcherForWrite();
  void MarkEnded(DownloadReceiver* receiver);
  bool Encrypted() const { return pangolin_.IsSet(); }
  const PangolinKey& Pangolin() const { return pangolin_; }
  const std::string& RequestPath() const { return requestPath_; }

 protected:
  ~AsyncStreamerImpl() override;

 private:
  // What one read or size question asks of the CDN.
  struct QueryPlan {
    Key key;
    FileSpan span;
    Key archiveKey;  // the CDN archive holding the key, when inGroup
    FileSpan entry;  // the key inside its CDN file, when located
    bool located = false;
    bool inGroup = false;
    bool sizeQuestion = false;
    bool residency = false;
    bool noRegistration = false;
    uint64_t tokenId = 0;
    std::string url;
  };

  bool Cancelled(const QueryParams& q);
  bool CancelledLocked(const QueryParams& q) const;
  // Finds the key in the area's indices; only a failing index is an error.
  Error Locate(const QueryParams& q, const std::string& area, QueryPlan& plan) const;
  std::string UrlOf(const std::string& area, const QueryPlan& plan) const;
  Error TakeTokenId(const QueryParams& q, QueryPlan& plan);
  // The spans to fetch in this pass; true when more holes lie behind them.
  bool PlanRuns(const QueryPlan& plan, bool oneRun, IResidentHandler* inner, std::vector<FileSpan>& runs) const;
  ReceiverParams ReceiverFor(const QueryParams& q, const QueryPlan& plan, const FileSpan& run, uint32_t requestId,
                             IResidentHandler* inner,
                             const Corvanta::Lock::RefPtr<CompletionHandler>& completion) const;
  qhl::DownloadRequest RequestFor(const QueryParams& q, const QueryPlan& plan, const FileSpan& run) const;
  // Starts a download per run; on failure `mine` holds those started.
  int32_t IssueRuns(const QueryParams& q, const QueryPlan& plan, const std::vector<FileSpan>& runs, uint32_t requestId,
                    IResidentHandler* inner, const Corvanta::Lock::RefPtr<CompletionHandler>& completion,
                    std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>>& mine);
  void AbandonRuns(const QueryPlan& plan, const std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>>& mine);
  // The first failure among the runs, else the last run's result; `filled`
  // when one run put every byte asked for into the caller's buffer.
  QueryResult AwaitRuns(const std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>>& mine, bool* filled);
  // Until every receiver has ended; the streamer mutex is held.
  void WaitForReceivers(std::unique_lock<std::mutex>& lock,
                        const std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>>& receivers);
  void AddRequestStats(uint64_t tokenId, uint64_t size, int32_t runs);
  void TakeBackRequestStats(uint64_t tokenId, uint64_t size);

  AsyncControl* asyncControl_;
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> dataGroup_, patchGroup_;
  Corvanta::Lock::RefPtr<StaticArchiveIndex> dataFiles_, patchFiles_;
  std::shared_ptr<qhl::Downloader> downloader_;
  StreamContentCallback contentCallback_;
  std::string requestPath_;
  PangolinKey pangolin_;

  std::mutex receiversMutex_;
  std::vector<Corvanta::Lock::RefPtr<DownloadReceiver>> receivers_;

  std::mutex statsMutex_;
  std::vector<TokenStats> stats_;

  std::mutex mutex_;
  std::condition_variable receiverDone_;
  bool shutDown_ = false;
};

}  // namespace detail
}  // namespace kavo
