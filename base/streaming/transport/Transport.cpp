/*
 * Reads byte ranges of a streamed file from a local path or over HTTP. A plain range is received
 * directly into the caller's memory. A protected one is stored as numbered pieces whose blocks
 * each carry MD5 digits, so its range is first mapped to stored offsets, then planned per piece,
 * downloaded with retries, checked, stripped of digits and copied out. Each thread keeps its own
 * receive buffer and a few ranges fetched ahead, while time-out, cookie and mode are shared by the
 * process. A download's callback must be waited for before its buffer is reused.
 */
#include "base/streaming/transport/Transport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/hash/Hex.h"
#include "base/hash/MD5.h"
#include "base/string/Compare.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadLocalStorage.h"

namespace Corvanta::Streaming::Transport {
namespace {

// An MD5 digest is 16 bytes, written as 32 hex digits after each block's content. A 1000-byte
// block therefore takes 1032 stored bytes, the figure used in the examples below.
constexpr int kDigitsPerBlock = 32;
constexpr uint32_t kWaitPerServerMs = 1000;
constexpr int kErrorCategory = 21;

struct TransportSettings {
  std::mutex mutex;  // guards the cookie texts
  std::atomic<int> timeoutMs{10000};
  std::atomic<bool> synchronous{false};
  std::string cookieName, cookieValue;
};

TransportSettings& Settings() {
  static TransportSettings* settings = new TransportSettings;  // lives until the process ends
  return *settings;
}

std::atomic<bool> g_disabled{false};

// Ranges of at least this size, read one after the other, have the ranges
// that follow fetched ahead, so that a reader going through a file
// does not wait a round trip per range and the connection never idles.
constexpr int kReadAheadMinimum = 256 * 1024;
// Bounds memory: with two slots, a thread has at most 16 MiB of requested content on its way
// ahead.
constexpr int kReadAheadMaximum = 8 * 1024 * 1024;
constexpr int kReadAheadDepth = 2;

struct TransportCookie {
  std::string name, value;
};

// Copies name and value under one lock, so a concurrent SetTransportCookie cannot leave the caller
// with half of each pair.
TransportCookie CurrentCookie() {
  TransportSettings& settings = Settings();
  std::lock_guard<std::mutex> guard(settings.mutex);
  return {settings.cookieName, settings.cookieValue};
}

// One range on its way before it was asked for. A protected range is
// fetched ahead only when one piece holds it; its blocks are checked when
// it is taken.
struct AheadRange {
  std::string url, remotePath;
  int md5Size = 0, splitSize = 0;  // the protected form, or 0
  int64_t fileSize = 0;
  int64_t offset = -1;  // -1: none
  int length = 0;
  size_t stored = 0;        // bytes the request brings
  size_t contentStart = 0;  // where the range starts in them, once checked
  std::string buffer;
  std::unique_ptr<TransportHttpCallback> callback;
  bool inFlight = false;  // a download was started and not waited for
  bool waits = false;

  static int BlockSize(const TransportRequest& request) { return request.transport ? request.transport->md5Size : 0; }
  static int SplitSize(const TransportRequest& request) { return request.transport ? request.transport->splitSize : 0; }

  // The match is exact, in length as well as start. A reader that changes its range size misses,
  // even if the bytes are already here.
  bool Holds(const TransportRequest& request, int64_t size, int64_t at, int count) const {
    return offset == at && length == count && fileSize == size && md5Size == BlockSize(request) &&
           splitSize == SplitSize(request) && url == request.url && remotePath == request.remotePath;
  }

  // The slot's previous download must have been finished, because the buffer and callback are
  // reused. ReadAhead finishes the slot it refills, and its miss path empties the slots before
  // StartReadAhead fills them.
  void Launch(const TransportRequest& request, int64_t size, int64_t at, int count) {
    url = request.url;
    remotePath = request.remotePath;
    md5Size = BlockSize(request);
    splitSize = SplitSize(request);
    fileSize = size;
    length = count;
    // Stays -1 through each early return and a failed start, so Holds cannot match a slot that has
    // no download.
    offset = -1;
    std::string name = remotePath;
    int64_t first = at, last = at + count - 1, whole = size;
    contentStart = 0;
    if (md5Size > 0 && splitSize > 0) {
      const int64_t skip = ToStoredRange(&first, &last, md5Size, size);
      std::vector<PlannedPiece> plan;
      PlanPieces(remotePath, first, last, skip, splitSize, md5Size, count, &plan);
      if (plan.size() != 1 || plan[0].count < count) return;
      const int64_t Sp = int64_t(splitSize) + int64_t(splitSize / md5Size) * kDigitsPerBlock;
      const int64_t storedTotal = size + ((size + md5Size - 1) / md5Size) * kDigitsPerBlock;
      // Stored size of the piece that holds the range, taken while first is still an offset into
      // all stored bytes. With blocks of 1000, splits of 4000 and 10000 bytes of content, Sp is
      // 4128 and storedTotal 10320; a range in the third piece gives min(4128, 10320 - 8256) =
      // 2064.
      whole = std::min(Sp, storedTotal - first / Sp * Sp);
      name = plan[0].name;
      first = plan[0].first;
      last = plan[0].last;
      contentStart = static_cast<size_t>(skip);
    } else if (md5Size != 0 || splitSize != 0) {
      return;
    }
    stored = static_cast<size_t>(last - first + 1);
    // One callback per slot for the thread's life: its event is made once.
    if (!callback) callback = std::make_unique<TransportHttpCallback>(stored, &buffer);
    callback->ResetForAttempt();
    buffer.reserve(stored);
    callback->SetRange(first, last);
    callback->SetWholeSize(whole);
    callback->SetTimeoutMs(GetTransportTimeout());
    const TransportCookie cookie = CurrentCookie();
    callback->SetCookie(cookie.name.c_str(), cookie.value.c_str());
    // Remembered now because the process-wide setting may change before Finish has to decide
    // whether to wait.
    waits = !callback->IsSynchronous();
    inFlight = DownloadFromServerList(request.servers, name.c_str(), callback.get(), kWaitPerServerMs);
    if (inFlight) offset = at;
  }

  // Waits for the range; true when all of it came (and checked), from contentStart in the buffer.
  bool Finish() {
    if (!inFlight) return false;
    // Cleared before the outcome is known, so a slot is consumed once whether its data proves good
    // or not.
    inFlight = false;
    offset = -1;
    if (waits) callback->GetEvent().Wait();
    // OnComplete also marks a cancelled download as succeeded, so the byte count is what shows
    // that the range is complete.
    bool whole = callback->Succeeded() && buffer.size() == stored;
    // ValidateBlocks shrinks the buffer to bare content, so the length is compared again, now
    // without digits.
    if (whole && md5Size > 0) whole = ValidateBlocks(&buffer, md5Size) && buffer.size() >= contentStart + length;
    // A run on this thread may leave its event signalled: the next run gets a new one.
    if (!waits) callback.reset();
    return whole;
  }
};

// What a thread keeps between its transport calls: the receive buffer, the
// ranges fetched ahead and where its last plain read ended.
struct ThreadTransport {
  std::string buffer;
  AheadRange ahead[kReadAheadDepth];
  std::string lastUrl;
  int64_t lastEnd = -1;

  // No download may outlive the buffer it writes into.
  ~ThreadTransport() { DropAhead(); }
  // Waits for downloads still running instead of abandoning them, so this can block for as long as
  // they take.
  void DropAhead() {
    for (AheadRange& range : ahead) range.Finish();
  }
};

ThreadLocalStorage g_threadSlot;

// The state is created on a thread's first use. The deleter runs ThreadTransport's destructor,
// which waits for that thread's outstanding ranges.
ThreadTransport* ThisThread() {
  void* value = g_threadSlot.GetOrCreate([](void*) -> void* { return new ThreadTransport; }, nullptr,
                                         [](void* state) { delete static_cast<ThreadTransport*>(state); });
  return static_cast<ThreadTransport*>(value);
}

// Serves the range from what was fetched ahead, when it was; keeps the
// fetching ahead of a reader going through the file and stops it for
// one that left its path.
bool ReadAhead(const TransportRequest& request, ThreadTransport* thread, uint8_t* destination, int64_t fileSize,
               int64_t offset, int length) {
  for (AheadRange& range : thread->ahead) {
    if (!range.Holds(request, fileSize, offset, length)) continue;
    // A failed range is not retried here; the caller then downloads it in the ordinary way with
    // its full retry count.
    if (!range.Finish()) break;
    std::memcpy(destination, range.buffer.data() + range.contentStart, static_cast<size_t>(length));
    // The other slot already covers the range right after this one, so the freed slot takes the
    // one beyond. Serving 4 MiB in steps of 1 MiB leaves 5 MiB in the other slot and launches 6
    // MiB here. The copy above must come first, since Launch reuses the buffer.
    const int64_t next = offset + int64_t(kReadAheadDepth) * length;
    if (next + length <= fileSize) range.Launch(request, fileSize, next, length);
    return true;
  }
  // Also frees the slots that did not match, because a reader elsewhere in the file will not come
  // back for them.
  thread->DropAhead();
  return false;
}

void StartReadAhead(const TransportRequest& request, ThreadTransport* thread, int64_t fileSize, int64_t offset,
                    int length) {
  for (int i = 0; i < kReadAheadDepth; ++i) {
    // After a read of 1 MiB at offset 0, the slots get 1 MiB and 2 MiB. A shorter tail at the end
    // of the file is left to an ordinary download.
    const int64_t at = offset + int64_t(i + 1) * length;
    if (at + length > fileSize) break;
    thread->ahead[i].Launch(request, fileSize, at, length);
  }
}

// "bytes FIRST-LAST/…" with both bounds; false for anything else.
bool ParseContentRange(const std::string& text, int64_t* first, int64_t* last) {
  if (String::CompareNoCase(text.c_str(), "bytes ", 6) != 0) return false;
  const char* p = text.c_str() + 6;
  while (*p == ' ') ++p;
  char* end = nullptr;
  if (*p < '0' || *p > '9') return false;
  *first = std::strtoll(p, &end, 10);
  if (*end != '-') return false;
  p = end + 1;
  if (*p < '0' || *p > '9') return false;
  *last = std::strtoll(p, &end, 10);
  // The total after the slash is not examined; AcceptResponse compares only the two bounds.
  return *end == '/';
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return String::CompareNoCase(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// Holds a reference to the server list for the request's lifetime; the destructor gives it back.
TransportRequest::TransportRequest(Corvanta::URL::ServerList* list) : servers(list) {
  if (servers) servers->AddRef();
}

TransportRequest::~TransportRequest() {
  if (servers) servers->Release();
}

// The body string belongs to the caller and must outlive the download, as OnData appends to it.
TransportHttpCallback::TransportHttpCallback(size_t capacity, std::string* body)
    : m_body(body), m_timeoutMs(Settings().timeoutMs.load()) {
  m_body->clear();
  m_body->reserve(capacity);
  m_event.Create();
}

// Received bytes go straight to destination, which must have room for the whole range later given
// to SetRange.
TransportHttpCallback::TransportHttpCallback(uint8_t* destination)
    : m_body(nullptr), m_destination(destination), m_timeoutMs(Settings().timeoutMs.load()) {
  m_event.Create();
}

bool TransportHttpCallback::IsSynchronous() { return Settings().synchronous.load(); }

// The pointers lead into this object's strings and last until the next SetCookie. Unless both
// texts are set, no cookie is offered.
std::pair<const char*, const char*> TransportHttpCallback::GetCookie() {
  if (m_cookieName.empty() || m_cookieValue.empty()) return {nullptr, nullptr};
  return {m_cookieName.c_str(), m_cookieValue.c_str()};
}

// Both bounds are inclusive, so 100 to 199 is 100 bytes.
void TransportHttpCallback::SetRange(int64_t first, int64_t last) {
  m_rangeFirst = first;
  m_rangeLast = last;
}

void TransportHttpCallback::SetCookie(const char* name, const char* value) {
  m_cookieName = name ? name : "";
  m_cookieValue = value ? value : "";
}

// Range, whole size, cookie, status code and result are kept: the first three serve the next
// attempt, and the last two let DownloadURL report the final failure after its reset. With a raw
// destination nothing needs clearing, since m_received at 0 makes new bytes overwrite the old.
void TransportHttpCallback::ResetForAttempt() {
  if (m_body) m_body->clear();
  m_received = 0;
  m_truncated = false;
  m_succeeded = false;
  m_contentRange.clear();
  m_contentLength = -1;
  m_encoded = false;
  m_decided = false;
  m_refused = false;
  m_skip = 0;
}

// A response begins: whatever an earlier response left is not part of it.
void TransportHttpCallback::OnStatusCode(int status) {
  m_statusCode = status;
  // The flag is carried across the reset because success belongs to OnComplete, which leaves it as
  // it was for URL_NOT_MODIFIED.
  bool succeeded = m_succeeded;
  ResetForAttempt();
  m_succeeded = succeeded;
}

void TransportHttpCallback::OnHeader(const char* name, const char* value) {
  if (String::CompareNoCase(name, "Content-Range") == 0) {
    m_contentRange = value;
  } else if (String::CompareNoCase(name, "Content-Length") == 0) {
    char* end = nullptr;
    long long length = std::strtoll(value, &end, 10);
    // Only a complete non-negative number counts; for "12x" or "-5" the length stays -1, meaning
    // unknown.
    if (end != value && *end == '\0' && length >= 0) m_contentLength = length;
  } else if (String::CompareNoCase(name, "Content-Encoding") == 0) {
    // Encoded bytes would not line up with the offsets that were asked for, so AcceptResponse
    // turns such a response down.
    if (*value && String::CompareNoCase(value, "identity") != 0) m_encoded = true;
  }
}

bool TransportHttpCallback::AcceptResponse() {
  if (m_encoded) return false;
  if (m_statusCode == 206) {
    int64_t first = -1, last = -1;
    // A missing Content-Length is tolerated for a partial response, but a stated one must match:
    // 100 to 199 needs 100. Content-Range must then name exactly the requested bounds.
    if (m_contentLength >= 0 && m_contentLength != m_rangeLast - m_rangeFirst + 1) return false;
    return ParseContentRange(m_contentRange, &first, &last) && first == m_rangeFirst && last == m_rangeLast;
  }
  if (m_statusCode == 200) {
    // The whole resource from its first byte: usable only when it is all there.
    if (m_wholeSize < 0 || m_contentLength != m_wholeSize || m_rangeLast >= m_wholeSize) return false;
    // The body starts at byte 0, so OnData drops what precedes the range. For 100 to 199 of a
    // 1000-byte resource, Content-Length must be 1000 and the first 100 bytes are skipped.
    m_skip = m_rangeFirst;
    return true;
  }
  return false;
}

bool TransportHttpCallback::OnData(const uint8_t* bytes, uint32_t length) {
  // Judged once, at the first data, when the status and headers that AcceptResponse needs have
  // arrived.
  if (!m_decided) {
    m_decided = true;
    m_refused = !AcceptResponse();
  }
  if (m_refused) return false;
  if (m_skip > 0) {
    // The skip may span several chunks. With 100 to skip and chunks of 60, the first is dropped
    // whole and the second loses 40 bytes and keeps 20.
    int64_t skipped = std::min<int64_t>(m_skip, length);
    m_skip -= skipped;
    bytes += skipped;
    length -= static_cast<uint32_t>(skipped);
    if (length == 0) return true;
  }
  const int64_t wanted = m_rangeLast - m_rangeFirst + 1;
  // A range's body that goes on past the range is not the range.
  if (m_statusCode == 206 && m_received + length > wanted) {
    m_refused = true;
    return false;
  }
  if (m_received >= wanted) m_truncated = true;
  if (length > 0) {
    // Limits the copy to the range, so a raw destination is never written past its end. With 100
    // wanted, 80 received and a chunk of 50, 20 bytes are kept and m_truncated is set. The rest of
    // a 200 response is accepted but discarded.
    int64_t keep = std::max<int64_t>(0, std::min<int64_t>(length, wanted - m_received));
    if (m_body)
      m_body->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(keep));
    else
      std::memcpy(m_destination + m_received, bytes, static_cast<size_t>(keep));
    m_received += keep;
    if (keep < length) m_truncated = true;
  }
  return true;
}

uint64_t TransportHttpCallback::GetMaxBodyLength() {
  // A server may answer a range request with the whole resource, so the limit has to allow for the
  // larger of the two.
  return static_cast<uint64_t>(std::max(m_rangeLast - m_rangeFirst + 1, m_wholeSize));
}

void TransportHttpCallback::OnComplete(Corvanta::URL::DownloadResult result) {
  m_result = result;
  // A cancelled transfer passes here, so callers must also compare the received byte count with
  // what they expected.
  if (result == Corvanta::URL::URL_OK || result == Corvanta::URL::URL_CANCELLED)
    m_succeeded = true;
  else if (result != Corvanta::URL::URL_NOT_MODIFIED)
    m_succeeded = false;
  // Signalled last, because a waiter reads the result and the success flag as soon as it wakes.
  m_event.Signal();
}

bool ReadRange(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset, int length) {
  if (IsTransportDisabled()) return false;
  if (StartsWithNoCase(request.url, "file://")) return ReadLocalRange(request, destination, fileSize, offset, length);
  if (StartsWithNoCase(request.url, "http://")) return DownloadURL(request, destination, fileSize, offset, length);
  return false;
}

// Offsets apply to the file as it stands: no pieces or digits are involved, even when the request
// has transport values.
bool ReadLocalRange(const TransportRequest& request, void* destination, int64_t, int64_t offset, int length) {
  if (!StartsWithNoCase(request.url, "file://") || length < 0 || offset < 0) return false;
  Corvanta::File::Handle* handle = nullptr;
  if (!Corvanta::File::Open(request.url.c_str() + 7, Corvanta::File::MODE_READ_EXISTING_SHARED, &handle)) return false;
  int32_t count = length;
  // The count comes back as the bytes really read, so a range running past the end of the file
  // fails.
  bool ok = Corvanta::File::ReadAt(handle, destination, offset, &count, 0) && count == length;
  Corvanta::File::Close(handle);
  return ok;
}

// Turns an inclusive content range into the inclusive stored range of the whole blocks around it,
// since a block can only be checked complete. Returns how many content bytes precede the wanted
// one in the first block. blockSize must not be zero.
int64_t ToStoredRange(int64_t* first, int64_t* last, int blockSize, int64_t fileSize) {
  const int64_t B = blockSize;
  const int64_t O = *first, E = *last;
  const int64_t skip = O % B;
  const int64_t storedFirst = O - skip + (O / B) * kDigitsPerBlock;
  // With blocks of 1000 and a file of 10000, content 1500 to 2499 has skip 500 and storedFirst
  // 1032. alignedEnd is 3499 - 499 - 1 = 2999, and three groups of digits make the stored end
  // 3095: two blocks of 1032 bytes.
  const int64_t alignedEnd = (E + B) - ((E + B) % B) - 1;
  // The file's last block may be short. With 2600 bytes the end is 2599 instead of 2999, and the
  // stored end 2695.
  const int64_t lastContent = fileSize - 1 < alignedEnd ? fileSize - 1 : alignedEnd;
  *first = storedFirst;
  *last = lastContent + ((E + B) / B) * kDigitsPerBlock;
  return skip;
}

namespace {

// Splits of 4000 with blocks of 1000 give 4000 + 4 * 32 = 4128. The division rounds down, so the
// figure fits splits that are whole multiples of the block size.
int64_t StoredPieceSize(int splitSize, int blockSize) {
  int64_t S = splitSize;
  return blockSize != 0 ? S + (S / blockSize) * kDigitsPerBlock : S;
}

// Rounds up so that a short last block counts too: 1632 stored bytes are one full block and one of
// 600, so 2. The range must start on a block boundary.
int64_t BlocksTouched(int64_t rangeLength, int blockSize) {
  const int64_t stored = int64_t(blockSize) + kDigitsPerBlock;
  return (rangeLength + stored - 1) / stored;
}

}  // namespace

// Cuts a stored range at piece boundaries. With splits of 4000 and blocks of 1000, content 3500 to
// 4499 is stored at 3096 to 5159. Piece 0 gives 3096 to 4127 and piece 1 gives 0 to 1031, each
// contributing 500 content bytes.
void PlanPieces(const std::string& remotePath, int64_t storedFirst, int64_t storedLast, int64_t skip, int splitSize,
                int blockSize, int length, std::vector<PlannedPiece>* plan) {
  plan->clear();
  const int64_t Sp = StoredPieceSize(splitSize, blockSize);
  // Leaves the plan empty, which both callers treat as a range that cannot be fetched.
  if (Sp <= 0 || blockSize <= 0) return;
  const int64_t firstNumber = storedFirst / Sp;
  const int64_t lastNumber = (storedLast - 1) / Sp;
  int64_t counted = 0;
  for (int64_t number = firstNumber; number <= lastNumber; ++number) {
    PlannedPiece piece;
    char name[1100];
    std::snprintf(name, sizeof name, "%s.%d", remotePath.c_str(), static_cast<int>(number));
    piece.name = name;
    // Bounds are relative to the piece, because each piece is a resource of its own.
    piece.first = number == firstNumber ? storedFirst % Sp : 0;
    piece.last = number == lastNumber ? storedLast % Sp : Sp - 1;
    const int64_t rangeLength = piece.last - piece.first + 1;
    int64_t count = rangeLength - BlocksTouched(rangeLength, blockSize) * kDigitsPerBlock;
    // The first piece's count is not capped by length: content 0 to 99 of a 1000-byte block counts
    // 1000. DownloadURL therefore caps it again when copying.
    if (number == firstNumber)
      count -= skip;
    else
      count = std::min<int64_t>(count, length - counted);
    piece.count = static_cast<int>(std::max<int64_t>(0, count));
    counted += piece.count;
    plan->push_back(std::move(piece));
  }
}

// Checks each block against the digits behind it and closes the gaps in place, leaving pure
// content. After false the text may be partly compacted, so it must be thrown away.
bool ValidateBlocks(std::string* text, int blockSize) {
  if (text->empty() || blockSize <= 0) return false;
  const size_t stored = size_t(blockSize) + kDigitsPerBlock;
  char* data = text->data();
  size_t in = 0, out = 0;
  while (in < text->size()) {
    // Only the last chunk may be shorter than a full block. It still needs its 32 digits, and
    // whatever precedes them is its content.
    const size_t chunk = std::min(stored, text->size() - in);
    if (chunk < size_t(kDigitsPerBlock)) return false;
    const size_t content = chunk - kDigitsPerBlock;
    uint8_t digest[16];
    Corvanta::Hash::MD5(digest, data + in, content);
    const char* digits = data + in + content;
    for (int i = 0; i < 16; ++i) {
      unsigned byte = Corvanta::Hash::HexValue(digits[2 * i]) << 4 | Corvanta::Hash::HexValue(digits[2 * i + 1]);
      if (byte != digest[i]) return false;
    }
    // From the second block on, source and target can overlap, as the target trails by only 32
    // bytes per block already handled; hence memmove.
    std::memmove(data + out, data + in, content);
    out += content;
    in += chunk;
  }
  text->resize(out);
  return true;
}

bool DownloadURL(const TransportRequest& request, void* destination, int64_t fileSize, int64_t offset, int length) {
  // An empty range succeeds before any thread state is touched, so it does not interrupt a
  // sequential reader.
  if (length == 0) return true;
  const TransportValues* transport = request.transport;
  const int B = transport ? transport->md5Size : 0;
  const int S = transport ? transport->splitSize : 0;
  const int64_t extra = transport && B > 0 ? (int64_t(length) / B) * kDigitsPerBlock : 0;
  ThreadTransport* thread = ThisThread();
  auto* out = static_cast<uint8_t*>(destination);
  // A plain range is received where it belongs; a protected one needs its digits checked and removed first.
  std::string* buffer = &thread->buffer;
  std::unique_ptr<TransportHttpCallback> made =
      transport ? std::make_unique<TransportHttpCallback>(static_cast<size_t>(std::max(0, length) + extra), buffer)
                : std::make_unique<TransportHttpCallback>(out);
  TransportHttpCallback& callback = *made;
  // Compared before lastUrl and lastEnd are overwritten below; otherwise it would test the read
  // against itself.
  const bool sequential = offset >= 0 && offset == thread->lastEnd && request.url == thread->lastUrl;
  // In synchronous mode a range fetched ahead would make the caller wait for data it has not asked
  // for. A request that allows no attempts must not be served by a download either.
  const bool aheadApplies = (!transport || (B > 0 && S > 0)) && length >= kReadAheadMinimum &&
                            length <= kReadAheadMaximum && !Settings().synchronous.load() && request.maxRetry > 0;
  thread->lastUrl = request.url;
  // Recorded even if this read later fails. An invalid range stores -1, which no valid offset
  // matches.
  thread->lastEnd = length > 0 && offset >= 0 ? offset + length : -1;
  if (aheadApplies && ReadAhead(request, thread, out, fileSize, offset, length)) return true;

  std::vector<PlannedPiece> plan;
  std::vector<int64_t> wholeSizes;  // stored size of each planned piece
  int64_t skip = 0;
  if (length < 0 || offset < 0) {
    // nothing can be planned
  } else if (!transport) {
    plan.push_back({request.remotePath, offset, offset + length - 1, length});
    wholeSizes.push_back(fileSize);
  } else if (B > 0 && S > 0) {
    int64_t first = offset, last = offset + length - 1;
    skip = ToStoredRange(&first, &last, B, fileSize);
    PlanPieces(request.remotePath, first, last, skip, S, B, length, &plan);
    const int64_t Sp = StoredPieceSize(S, B);
    const int64_t storedTotal = fileSize + ((fileSize + B - 1) / B) * kDigitsPerBlock;
    for (size_t i = 0; i < plan.size(); ++i) {
      // first is still an offset into all stored bytes, so this is the same piece number that
      // PlanPieces began with.
      const int64_t number = first / Sp + int64_t(i);
      wholeSizes.push_back(std::min(Sp, storedTotal - number * Sp));
    }
  }

  TransportSettings& settings = Settings();
  std::string cookieName, cookieValue;
  {
    // Copied once, so all pieces and retries of this read send the same cookie.
    std::lock_guard<std::mutex> guard(settings.mutex);
    cookieName = settings.cookieName;
    cookieValue = settings.cookieValue;
  }

  const char* reason = "Unknown error";
  bool attempted = false, lastSucceeded = false;
  int64_t copied = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const PlannedPiece& piece = plan[i];
    callback.ResetForAttempt();
    callback.SetRange(piece.first, piece.last);
    callback.SetWholeSize(wholeSizes[i]);
    if (!cookieName.empty() && !cookieValue.empty()) callback.SetCookie(cookieName.c_str(), cookieValue.c_str());
    // Counted in stored bytes, digits included, because it is compared with what arrived before
    // the digits are stripped.
    const size_t expected = static_cast<size_t>(piece.last - piece.first + 1);
    bool succeeded = false;
    for (int attempt = 0; attempt < request.maxRetry; ++attempt) {
      attempted = true;
      if (!DownloadFromServerList(request.servers, piece.name.c_str(), &callback, kWaitPerServerMs)) {
        Corvanta::Thread::Sleep(10);
        reason = "DownloadURL failed with no error";
      } else {
        // In synchronous mode the download has run to its end on this thread by the time the call
        // returns, so there is nothing to wait for.
        if (!settings.synchronous.load()) callback.GetEvent().Wait();
        if (!callback.Succeeded()) {
          Corvanta::Thread::Sleep(10);
          reason = callback.Result() == Corvanta::URL::URL_TIMEOUT     ? "DownloadURL failed - Timed out"
                   : callback.Result() == Corvanta::URL::URL_NOT_FOUND ? "DownloadURL failed - File not found"
                                                                       : "DownloadURL failed";
        } else if (static_cast<size_t>(callback.Received()) != expected) {
          reason = "Downloaded smaller than expected";
        } else if (transport && !ValidateBlocks(buffer, B)) {
          reason = "MD5 check failed";
        } else {
          succeeded = true;
          break;
        }
      }
      // Reached only after a failed attempt, so the retry starts with no leftover bytes. Success
      // leaves the loop earlier and keeps the buffer for the copy below.
      callback.ResetForAttempt();
    }
    lastSucceeded = succeeded;
    // Later pieces are still tried, but the lost bytes are missing from copied, so the check
    // against length ends in failure. After false, the destination's content must not be used.
    if (!succeeded) continue;
    if (!transport) {
      copied += static_cast<int64_t>(expected);
      continue;
    }
    // Only the first piece starts before the wanted content; the following ones begin at a block
    // boundary that belongs to the range.
    const size_t start = transport && i == 0 ? static_cast<size_t>(skip) : 0;
    // For content 0 to 99 the piece counts 1000, and this cuts the copy to the 100 bytes the
    // destination has room for.
    int64_t n = std::min<int64_t>(piece.count, length - copied);
    n = std::min<int64_t>(n, buffer->size() > start ? int64_t(buffer->size() - start) : 0);
    if (n > 0) {
      std::memcpy(static_cast<char*>(destination) + copied, buffer->data() + start, static_cast<size_t>(n));
      copied += n;
    }
  }
  if (lastSucceeded && copied == length) {
    // Fetching ahead begins only once a second read continues the first, so isolated reads cost no
    // extra downloads.
    if (aheadApplies && sequential) StartReadAhead(request, thread, fileSize, offset, length);
    return true;
  }
  if (plan.empty() || !attempted)
    reason = "Unknown error";
  else if (lastSucceeded)
    reason = "Copied smaller than expected";
  char message[1024];
  std::snprintf(message, sizeof message, "%s - %s (%d)", reason, request.url.c_str(), callback.StatusCode());
  // Only the last reason is reported, along with the status and result that ResetForAttempt left
  // in the callback.
  Corvanta::PushError(callback.Result(), message, kErrorCategory);
  return false;
}

// Takes effect for callbacks made later and for each range launched ahead; a download already
// running keeps its value.
void SetTransportTimeout(int milliseconds) { Settings().timeoutMs.store(milliseconds); }

int GetTransportTimeout() { return Settings().timeoutMs.load(); }

void SetTransportSynchronous(bool synchronous) { Settings().synchronous.store(synchronous); }

void SetTransportCookie(const char* name, const char* value) {
  TransportSettings& settings = Settings();
  std::lock_guard<std::mutex> guard(settings.mutex);
  // Null leaves that text as it is. Setting either one to an empty string stops the cookie from
  // being sent.
  if (name) settings.cookieName = name;
  if (value) settings.cookieValue = value;
}

void SetTransportDisabled(bool disabled) { g_disabled.store(disabled); }

// ReadRange asks this on entry, so a read already under way is not stopped by the switch.
bool IsTransportDisabled() { return g_disabled.load(); }

// True means only that a download was started; its outcome reaches the callback through
// OnComplete.
bool DownloadFromServerList(Corvanta::URL::ServerList* list, const char* file,
                            Corvanta::URL::DownloadCallback* callback, uint32_t waitMs) {
  return Corvanta::URL::internal::WalkServers(list, file, callback, nullptr, waitMs, 1025);
}

}  // namespace Corvanta::Streaming::Transport
