#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvanta::Thread {
struct Object;
}

namespace Corvanta::NamedPipe {

// A message is a 4-byte length in native byte order followed by that many bytes.
inline constexpr size_t kLengthSize = 4;
// Payloads are read in pieces of at most this many bytes.
inline constexpr size_t kChunkSize = 16384;
// A length above this is refused instead of being trusted: it comes from the peer.
inline constexpr uint32_t kMaxMessageLength = 64u * 1024 * 1024;
// The longest socket path; longer pipe names are refused on both sides.
inline constexpr size_t kMaxPathLength = 103;

// Implemented by the user of a client or server loop; called on the loop's thread.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // A piece of the reply (client) or of a client's request (server); lastChunk
  // is set on the piece that completes it.
  virtual void OnData(const uint8_t* bytes, size_t length, bool lastChunk) = 0;
  // The next request to send (client) or the reply to a completed request (server).
  virtual void GetNextRequest(std::string* text) = 0;
  virtual bool KeepRunning() = 0;
  virtual const char* GetPipeName() = 0;
  // Every error report: a printf format with "%s" for the pipe name and "%d"
  // for the error number.
  virtual void OnError(const char* format, const char* pipeName, int errorNumber) = 0;
  // A client gives up on an exchange (its request out, the whole reply in)
  // that takes longer than this, however the peer paces its bytes; 0 waits
  // without limit.
  virtual uint32_t GetExchangeTimeoutMs() { return 0; }
  // Client: asked at least every 100 ms while an exchange waits on the peer;
  // true ends the exchange at once (an error, errno ECANCELED).
  virtual bool IsCancelled() { return false; }
  // Server: the user of the client (the kernel's word) whose bytes the next
  // OnData call carries.
  virtual void OnClientUser(uint32_t /*uid*/) {}
  // Server: the pipe takes connections from now on. Every failure before
  // this point is reported through OnError instead.
  virtual void OnListening() {}
  // Server: asked once a request is whole; true leaves it unanswered, its
  // connection open until the client leaves (a peer that stalls).
  virtual bool HoldsReply() { return false; }
};

// The client loop: 0 when KeepRunning ended it, -1 after an error. It refuses
// a pipe name that is a link, and before the first request it checks that the
// server runs as this user (root only when this program is root).
int RunClient(Dispatcher* dispatcher);

// The server loop; the same results.
int RunServer(Dispatcher* dispatcher);

// The loops on threads of their own ("NamedPipe Client Thread", "NamedPipe
// Server Thread"); the dispatcher must outlive the loop.
bool StartClient(Dispatcher* dispatcher);
bool StartServer(Dispatcher* dispatcher);
// The server thread, not detached: the caller waits for it and releases it.
bool StartServer(Dispatcher* dispatcher, Thread::Object** thread);

}  // namespace Corvanta::NamedPipe
