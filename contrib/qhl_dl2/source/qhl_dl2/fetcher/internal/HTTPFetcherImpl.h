#pragma once
// The HTTP fetcher's engine: hosts, pooled connections, the scheduler and the
// life of each request. Everything runs on the network's dispatcher thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "qhl_dl2/fetcher/HTTPFetcher.h"
#include "qhl_dl2/http/HTTPChunkedDecoder.h"
#include "qhl_dl2/http/HTTPRequestWriter.h"
#include "qhl_dl2/http/HTTPResponseHeader.h"
#include "qhl_dl2/net/Network.h"
#include "qhl_dl2/shared/Action.h"
#include "qhl_dl2/shared/ActionFreeList.h"

namespace qhl {

class HTTPFetcherImpl;
struct HTTPFetcherHost;
struct HTTPFetcherConnection;

struct HTTPFetcherRequest {
  uint64_t id = 0;
  std::weak_ptr<HTTPFetcherImpl> engine;
  FetchRequest request;
  FetchSink* sink = nullptr;
  bool beginCalled = false;
  bool endCalled = false;
  bool completionRun = false;
  FetchError* result = nullptr;
  Action completion;
  std::shared_ptr<HTTPFetcherConnection> connection;
  bool closeAfter = false;
  std::unique_ptr<HTTPChunkedDecoder> decoder;
  bool cancelled = false;
  // Ended for its caller, while its connection still reads its response to
  // the end and throws it away, to carry the next one.
  bool draining = false;
  FetchError drainResult = FETCH_OK;  // what the status judgement writes once the caller's slot is gone
  bool hasRedirect = false;
  FetchResource redirect;
  uint32_t redirects = 0;
  bool discard = false;
  // The body runs to the end of the stream (no length, no chunking).
  bool untilClose = false;
  uint32_t interimHeads = 0;  // 1xx heads before the response
  HTTPResponseHeader header;
  uint64_t current = 0;
  uint64_t end = 0;
  bool progressSet = false;
  // Name resolution results.
  std::vector<NetworkResolverInfo> resolved;
  NetworkError resolveError = NET_OK;

  ~HTTPFetcherRequest() {
    if (sink) sink->DropRef();
  }
};

struct HTTPFetcherConnection {
  HTTPFetcherHost* host = nullptr;
  NetworkAddress address;
  uint64_t id = 0;
  std::shared_ptr<NetworkConnection> connection;
  std::deque<std::shared_ptr<HTTPFetcherRequest>> sendList;
  std::deque<std::shared_ptr<HTTPFetcherRequest>> receiveList;
  std::string sendBuffer;
  std::vector<char> receiveBuffer;
  size_t unconsumed = 0;
  TimePoint lastActivity = 0;
  bool connecting = false;
  TimePoint connectStart = 0;
  bool closing = false;
  // A receive is posted while the connection is idle: anything it brings
  // before a request went out was asked for by nobody.
  bool watching = false;
  // A response ended on it: the handshake's own records have been read.
  bool answered = false;
  // What it delivers, for pipelining: its shortest round trip seen (a request
  // sent on it idle, to the first bytes back), and its receive rate over
  // recent responses; 0 while unknown.
  Duration minRoundTrip = 0;
  double bytesPerSecond = 0;
  TimePoint idleSendTime = 0;  // a request left it idle and nothing came back yet
  TimePoint bodyStart = 0;     // of the response being received
  uint64_t bodyBytes = 0;
  // Results of the network operations in flight.
  NetworkError connectError = NET_OK;
  size_t sendLength = 0;
  NetworkError sendError = NET_OK;
  size_t receiveLength = 0;
  size_t receiveAsked = 0;
  NetworkError receiveError = NET_OK;
};

struct HTTPFetcherHost {
  NetworkAddress address;
  // Hosts reached over TLS are also keyed by the name their connections verify.
  std::string keyName;
  std::string hostName;
  bool proxy = false;
  // Through the proxy at `address`, a CONNECT tunnel to this port of
  // `hostName`; 0 when requests go to the proxy itself (or no proxy is used).
  uint32_t tunnelPort = 0;
  std::vector<std::shared_ptr<HTTPFetcherConnection>> connections;
  std::deque<std::shared_ptr<HTTPFetcherRequest>> queue;
  uint32_t attempts = 0;
  // Its last connect failed and none has succeeded since: it gets one
  // connection at a time, so a dead host costs one connect per attempt.
  bool connectFailed = false;
  // Connections still to open for fetches to come (FETCH_REQ_CONNECT); each
  // connect counts, whatever it is for.
  uint32_t standby = 0;
  uint32_t status3xx = 0, status4xx = 0, status404 = 0, status5xx = 0;

  // Writes the host's performance summary.
  ~HTTPFetcherHost();
};

// "%ud%uh%um" down to "%uns", or "0".
std::string FormatDuration(Duration t);

// What the engine's files share.
namespace http_fetcher {
inline constexpr const char* kChannel = "Downloader";
// Receive sizes: a head is read in small pieces, a body in large ones (a
// whole typical range in one call when the socket holds it).
inline constexpr size_t kHeaderPiece = 4096;
inline constexpr size_t kBodyPiece = 262144;
std::string AddressText(const NetworkAddress& address);
}  // namespace http_fetcher

class HTTPFetcherImpl : public std::enable_shared_from_this<HTTPFetcherImpl> {
 public:
  static constexpr uint32_t kMaxRedirects = 10;
  static constexpr uint32_t kMaxInterimHeads = 16;

  HTTPFetcherImpl(const HTTPFetcher::Parameters& parameters, std::weak_ptr<HTTPFetcher> fetcher);
  void Init();

  uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError& result, Action&& completion);
  void Cancel(uint64_t id);
  void ShutdownNow();
  ~HTTPFetcherImpl();

  HTTPFetcher::Parameters parameters;

 private:
  using RequestPtr = std::shared_ptr<HTTPFetcherRequest>;
  using ConnectionPtr = std::shared_ptr<HTTPFetcherConnection>;

  bool Post(Action&& action);
  void PeriodicUpdate();
  void Notify();
  void RunScheduler();
  // The scheduler's steps, in the order it runs them.
  void DropSpentConnections(uint32_t& timedOut, uint32_t& closing);
  // Drops idle connections of hosts with nothing queued, as many as there are
  // hosts waiting for a first usable connection; returns how many it dropped
  // and adds the connections those hosts keep to `available`.
  uint32_t FreeConnectionsForNewHosts(uint32_t& available);
  // The hosts to get a new connection, in the order chosen; a host appears
  // once for each connection it gets.
  std::vector<HTTPFetcherHost*> ChooseHostsToConnect(uint32_t available) const;
  // How many new connections the host may open in one run: one for each
  // queued fetch that no connecting connection will take, within its limits.
  uint32_t ConnectionsWanted(const HTTPFetcherHost& host) const;
  void AssignQueuedRequests();
  bool IsUsable(const HTTPFetcherConnection& c) const;
  uint64_t PendingBytes(const HTTPFetcherConnection& c, uint64_t limit) const;
  // The usable connection with the fewest bytes still due, or null.
  HTTPFetcherConnection* FindUsable(HTTPFetcherHost& host) const;
  // About what the connection delivers in one round trip (0 while unknown),
  // and that at least pipelineMaxBytes: a request that joins a connection
  // when no more than this is still due keeps it busy without waiting long.
  uint64_t DeliveryWindow(const HTTPFetcherConnection& c) const;
  uint64_t PipelineWindow(const HTTPFetcherConnection& c) const;
  // A busy connection the next request may join, for a host that gets no
  // more connections: the one with the fewest bytes due within its window.
  HTTPFetcherConnection* FindJoinable(HTTPFetcherHost& host) const;
  bool MayOpenConnection(const HTTPFetcherHost& host) const;
  void Connect(HTTPFetcherHost& host);
  void OnConnected(const ConnectionPtr& c);
  void FailedAttempt(const ConnectionPtr& c, NetworkError error);
  void DropConnection(const ConnectionPtr& c);
  HTTPFetcherHost& HostFor(const HTTPFetcherRequest& r);
  // Queues a request whose address is known on its host; a connect fetch
  // sets the host's standby connections and ends.
  void Enqueue(const RequestPtr& r);

  void Dispatch(const RequestPtr& r);
  // A redirected request: asks the proxy service for the new URL's route.
  void Route(const RequestPtr& r, const NetworkAddress& previousProxy);
  void OnRouted(const RequestPtr& r, FetchError error, const ProxyInfo& info);
  void StartResolve();
  void OnResolved(const RequestPtr& r);

  void BuildAndSend(const RequestPtr& r);
  void SendBuffer(const RequestPtr& r);
  // `on`: the connection the operation ran on.
  void OnSent(const RequestPtr& r, const ConnectionPtr& on);
  void OnRequestSent(const ConnectionPtr& c);
  void RecvHeader(const RequestPtr& r, bool force);
  // The request's connection while it is still `on` and heads its receive
  // list; null once it was cancelled (and failed) or moved, each logged.
  ConnectionPtr ReceivingConnection(const RequestPtr& r, const ConnectionPtr& on, const char* cancelledText,
                                    const char* movedText);
  void OnHeaderData(const RequestPtr& r, const ConnectionPtr& on, NetworkError error, size_t bytes, size_t asked);
  void OnHeader(const RequestPtr& r, size_t headLength);
  void ComputeRedirect(const RequestPtr& r);
  void BeginBody(const RequestPtr& r);
  void RecvData(const RequestPtr& r);
  void ReceiveBody(const RequestPtr& r);
  void OnData(const RequestPtr& r, const ConnectionPtr& on, NetworkError error, size_t bytes, size_t asked);
  bool Deliver(const RequestPtr& r);
  void Complete(const RequestPtr& r, NetworkError error);
  void OnResponseDone(const RequestPtr& r);
  void WatchIdle(const ConnectionPtr& c);
  void OnIdleData(const ConnectionPtr& c);
  bool RetireIfInputArrived(HTTPFetcherConnection& c);
  void Fail(const RequestPtr& r, FetchError error);
  void FailOnSend(const RequestPtr& r, FetchError error);
  void FailOnReceive(const RequestPtr& r, FetchError error);
  void CancelRequest(const RequestPtr& r);
  // Whether `r`'s connection had better read the rest of its response than
  // close: a known rest within about a round trip of the connection costs
  // less than a new connection's handshake and slow start.
  bool WorthDraining(const HTTPFetcherConnection& c, const HTTPFetcherRequest& r) const;
  // Ends `r` for its caller with `error` and leaves it on its connection to
  // have its response read past.
  void Drain(const RequestPtr& r, FetchError error);
  void NoteReceived(HTTPFetcherConnection& c, size_t bytes);
  void NoteResponseEnd(HTTPFetcherConnection& c);
  // Cancels the request with `id` while it waits for its route or its
  // address; false when it is not waiting there.
  bool CancelBeforeHost(uint64_t id);
  // Cancels the request with `id` on `c`, moving on the requests behind it;
  // false when it is not on `c`.
  bool CancelOnConnection(const ConnectionPtr& c, uint64_t id);
  void MarkClosing(HTTPFetcherConnection& c, const HTTPFetcherRequest* keep);
  void Requeue(const RequestPtr& r);
  void ClearConnection(const RequestPtr& r);
  void Consume(HTTPFetcherConnection& c, size_t n);
  void ReceiveInto(const RequestPtr& r, size_t amount, bool header);

  std::weak_ptr<HTTPFetcher> fetcher_;
  std::shared_ptr<Network> network_;
  std::deque<RequestPtr> resolving_;
  std::vector<RequestPtr> routing_;  // redirects waiting for their proxy lookup
  std::vector<std::unique_ptr<HTTPFetcherHost>> hosts_;
  bool schedulerPosted_ = false;
  HTTPRequestWriter writer_;

 public:
  // Blocks for the frequent actions, one cache per kind, so that a busy
  // fetcher does not allocate per operation.
  ActionFreeListAllocator<4> fetchActions;
  ActionFreeListAllocator<2> notificationActions;
  ActionFreeListAllocator<4> headerReceiveActions;
  ActionFreeListAllocator<4> dataReceiveActions;
  ActionFreeListAllocator<4> sendActions;
};

}  // namespace qhl
