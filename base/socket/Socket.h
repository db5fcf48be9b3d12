#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

// Plain TCP socket operations of the base library, with one process-wide last
// error code.
namespace Corvanta::Socket {

// Last-error codes.
enum : int {
  kErrorCreate = 8000,
  kErrorNonBlocking = 8001,
  kErrorBlocking = 8002,
  kErrorNoSigPipe = 8003,
  kErrorResolve = 8004,
  kErrorReuse = 8005,
  kErrorAccept = 8006,
  kErrorBind = 8007,
  kErrorListen = 8008,
  kErrorConnect = 8009,
};

// Contexts and mapped codes of MapError.
enum : int {
  kContextConnect = 7000,
  kContextSend = 7001,
  kContextReceive = 7002,
  kInProgress = 9000,
  kWouldBlock = 9001,
};

// A buffer size of 0 asks for this many bytes; -1 leaves the system's value.
inline constexpr int kDefaultBufferSize = 16384;

bool Initialize();
bool Shutdown();

// IPv4 addresses of host (null: this machine's name), at most *count, sorted and
// then shuffled; *count becomes the number found. False when none is found.
bool Resolve(const char* host, in_addr* addresses, int* count);
bool ResolveFirst(const char* host, in_addr* address);
// Every IPv4 stream address of the host as dotted text, in the resolver's order.
bool ResolveAll(const char* host, std::vector<std::string>* addresses);

bool Create(int* fd, int receiveSize, int sendSize);
// True when connected; a non-blocking connect still in progress gives false
// with the socket left open in *fd.
bool Connect(const char* host, uint16_t port, int* fd, int receiveSize, int sendSize, bool blocking);
bool Listen(uint16_t port, int* fd, bool reuseAddress, int backlog, int receiveSize, int sendSize, bool loopbackOnly,
            bool nonBlocking);
bool Accept(int listenFd, int* fd, sockaddr_in* address);
// Does nothing for -1; keeps the caller's errno.
void Close(int* fd);
bool SetBlocking(int fd);
bool SetNonBlocking(int fd);
// 0 when mode has neither bit 0 nor bit 1; else 1 (no pending error) or -1 with
// errno set to the pending error.
int GetPendingError(int fd, int mode);

// Waits until one of the descriptors is readable or writable. states[i] becomes
// 1 (readable), 2 (writable) or 3 (both); *count becomes the number ready.
bool SelectMany(const int* fds, int* states, int* count, int64_t timeoutUs);
// Lists ended by -1; afterwards they hold only their ready descriptors.
bool Select(int* readList, int* writeList, int64_t timeoutUs);
// Waits on count descriptors (-1 entries skipped) for reading (readSet) and/or
// writing (writeSet).
bool SelectAny(bool readSet, bool writeSet, int64_t timeoutUs, int count, ...);

int GetLastError();
void SetLastError(int code);
int GetErrno();
void SetErrno(int value);
int RandomInRange(int low, int high);

int MapError(int context);
int MapError(int context, int error);

}  // namespace Corvanta::Socket
