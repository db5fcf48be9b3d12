#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/lock/Event.h"
#include "base/streaming/url/DownloadCallback.h"
#include "base/streaming/url/ServerList.h"

// Byte ranges of streamed files, read from a local file ("file://") or over
// HTTP from the manifest's servers. On the servers a file may be stored in a
// protected form: cut into blocks of md5Size bytes, each followed by the 32 hex
// digits of its MD5, and split into pieces "<remote path>.<n>" holding
// splitSize content bytes each.
namespace Corvanta::Streaming::Transport {

// The protected form of a file's transport item.
struct TransportValues {
  int md5Size = 0;    // content bytes per block
  int splitSize = 0;  // content bytes per piece
};

// One file as the storage hands it to the transport.
struct TransportRequest {
  const TransportValues* transport = nullptr;  // none: stored as it is
  std::string url;                             // the scheme chooses the access; names the file in messages
  std::string remotePath;                      // the file's name on the servers
  int maxRetry = 0;                            // attempts per piece
  Corvanta::URL::ServerList* servers;          // one reference held

  explicit TransportRequest(Corvanta::URL::ServerList* list);
  ~TransportRequest();
  TransportRequest(const TransportRequest&) = delete;
  TransportRequest& operator=(const TransportRequest&) = delete;
};

struct PlannedPiece {
  std::string name;
  int64_t first = 0;  // inclusive range inside the piece
  int64_t last = 0;
  int count = 0;  // bytes of wanted content the piece gives
};

// Receives one range of one piece into the calling thread's buffer.
//
// The range is taken from a 206 only when its Content-Range is the range
// asked for and its body is exactly the range (a Content-Length of any other
// length, or a byte past the range, is refused), and from a 200 (a server
// that ignored the Range field) only when the body is the whole piece, whose
// bytes before the range are then skipped and whose rest is not waited for.
// A body with a content encoding is never the stored bytes: refused.
class TransportHttpCallback : public Corvanta::URL::DownloadCallback {
 public:
  TransportHttpCallback(size_t capacity, std::string* body);
  // Receives straight into `destination`, which holds the whole range.
  explicit TransportHttpCallback(uint8_t* destination);

  bool WantsContent() override { return true; }
  void OnStatusCode(int status) override;
  void OnHeader(const char* name, const char* value) override;
  uint32_t GetTimeoutMs() override { return static_cast<uint32_t>(m_timeoutMs); }
  Corvanta::URL::DownloadRange GetRange() override { return {m_rangeFirst, m_rangeLast}; }
  bool IsCancelled() override { return m_truncated; }
  bool IsSynchronous() override;
  void Wait() override { m_event.Wait(); }
  std::pair<const char*, const char*> GetCookie() override;
  bool OnData(const uint8_t* bytes, uint32_t length) override;
  // The range, or the whole piece when the server may send that instead.
  uint64_t GetMaxBodyLength() override;
  void OnComplete(Corvanta::URL::DownloadResult result) override;

  virtual void SetRange(int64_t first, int64_t last);
  virtual void SetCookie(const char* name, const char* value);
  virtual void SetTimeoutMs(int milliseconds) { m_timeoutMs = milliseconds; }

  // The size of the whole resource, so that a 200 can be told from a
  // short answer; -1 when unknown (a 200 is then refused).
  void SetWholeSize(int64_t size) { m_wholeSize = size; }
  // Empties the buffer and forgets the last response.
  void ResetForAttempt();

  Corvanta::Event& GetEvent() { return m_event; }
  int64_t Received() const { return m_received; }
  bool Succeeded() const { return m_succeeded; }
  int Result() const { return m_result; }
  int StatusCode() const { return m_statusCode; }

 private:
  // Decides, at the first byte of a response, where the range starts in it.
  bool AcceptResponse();

  std::string* m_body;  // null: bytes go to m_destination
  uint8_t* m_destination = nullptr;
  std::string m_cookieName, m_cookieValue;
  int64_t m_received = 0;
  int64_t m_rangeFirst = 0;
  int64_t m_rangeLast = 0;
  int m_timeoutMs;
  Corvanta::Event m_event;
  bool m_truncated = false;
  int m_result = 0;
  bool m_succeeded = false;
  int m_statusCode = 0;
  // The response being received.
  int64_t m_wholeSize = -1;
  std::string m_contentRange;
  int64_t m_contentLength = -1;
  bool m_encoded = false;  // a Content-Encoding other than identity
  bool m_decided = false;
  bool m_refused = false;
  int64_t m_skip = 0;
};

// False at once while the transport is disabled; "file://" (any case) reads
// a local file, "http://" downloads; any other scheme fails.
bool ReadRange(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset, int length);
bool ReadLocalRange(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset, int length);
bool DownloadURL(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset, int length);

// Widens a content range to whole stored blocks (with their digits) and
// turns it into stored offsets; returns the offset of `first` in its block.
int64_t ToStoredRange(int64_t* first, int64_t* last, int blockSize, int64_t fileSize);
void PlanPieces(const std::string& remotePath, int64_t storedFirst, int64_t storedLast, int64_t skip, int splitSize,
                int blockSize, int length, std::vector<PlannedPiece>* plan);
// Checks every stored block against its digits and leaves the contents alone
// in the text, in order. False at the first mismatch and for an empty text.
bool ValidateBlocks(std::string* text, int blockSize);

void SetTransportTimeout(int milliseconds);
void SetTransportSynchronous(bool synchronous);
// A null argument leaves that part as it is.
void SetTransportCookie(const char* name, const char* value);
int GetTransportTimeout();

void SetTransportDisabled(bool disabled);
bool IsTransportDisabled();

// The server-list walk of the transport: no record of tried servers, the
// first attempt's URL joined in 1025 bytes.
bool DownloadFromServerList(Corvanta::URL::ServerList* list, const char* file,
                            Corvanta::URL::DownloadCallback* callback, uint32_t waitMs);

}  // namespace Corvanta::Streaming::Transport
