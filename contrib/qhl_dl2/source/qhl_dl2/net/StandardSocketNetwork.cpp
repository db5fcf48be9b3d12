/*
 * Carries out each socket operation with one POSIX call and turns its errno into a NetworkError.
 * Failures follow one pattern: results that are normal for a non-blocking socket return silently,
 * while others are logged and mapped by a table for that call, because the same errno can mean
 * different things. Sockets come out of CreateSocket and Accept in blocking mode, so a caller that
 * wants would-block or in-progress results must call SetBlocking(false) first. A connect reported
 * as in progress is settled later through GetError.
 */
#include "qhl_dl2/net/StandardSocketNetwork.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qhl_dl2/net/PollSocketPollSet.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

namespace {

const char* ErrnoText(int error) { return std::strerror(error); }

// Running out of memory, buffers or descriptors counts as missing capacity, which a later try may
// find again. Unlisted values, such as EAFNOSUPPORT, become the general failure.
NetworkError MapCreate(int e) {
  switch (e) {
    case EPERM:
    case EACCES:
      return NET_ERR_ACCESS_DENIED;
    case ENOMEM:
    case EMFILE:
    case ENOBUFS:
      return NET_ERR_INSUFFICIENT_CAPACITY;
    default:
      return NET_ERR_FAILURE;
  }
}

// Serves both Connect and GetError, so a connect refused at once and one refused in the background
// give the same result. EADDRNOTAVAIL counts as capacity because it is also what connect reports
// when no local port is free.
NetworkError MapConnect(int e) {
  switch (e) {
    case EINPROGRESS:
      return NET_ERR_IN_PROGRESS;
    case EPERM:
    case EACCES:
      return NET_ERR_ACCESS_DENIED;
    case EBADF:
      return NET_ERR_INVALID_ARGUMENT;
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return NET_ERR_INSUFFICIENT_CAPACITY;
    case ENETUNREACH:
      return NET_ERR_UNREACHABLE;
    case EISCONN:
      return NET_ERR_CONNECTED;
    case ETIMEDOUT:
      return NET_ERR_CONNECTION_TIMED_OUT;
    case ECONNREFUSED:
      return NET_ERR_CONNECTION_REFUSED;
    default:
      return NET_ERR_FAILURE;
  }
}

// An address already in use is reported as missing capacity, not as a bad argument; the argument
// error is kept for a bad descriptor.
NetworkError MapBind(int e) {
  switch (e) {
    case EPERM:
    case EACCES:
      return NET_ERR_ACCESS_DENIED;
    case EBADF:
      return NET_ERR_INVALID_ARGUMENT;
    case ENOMEM:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return NET_ERR_INSUFFICIENT_CAPACITY;
    default:
      return NET_ERR_FAILURE;
  }
}

// ECONNABORTED concerns a single connection that went away while it was queued; the listening
// socket remains usable.
NetworkError MapAccept(int e) {
  switch (e) {
    case EAGAIN:
      return NET_ERR_WOULD_BLOCK;
    case EPERM:
      return NET_ERR_ACCESS_DENIED;
    case EBADF:
    case EINVAL:
      return NET_ERR_INVALID_ARGUMENT;
    case ENOMEM:
    case EMFILE:
    case ENOBUFS:
      return NET_ERR_INSUFFICIENT_CAPACITY;
    case ECONNABORTED:
      return NET_ERR_CONNECTION_ABORTED;
    default:
      return NET_ERR_FAILURE;
  }
}

// A peer's reset has its own result, apart from an orderly end of the stream, which is not an
// error and arrives from Recv as NET_OK with length 0.
NetworkError MapRecv(int e) {
  switch (e) {
    case EAGAIN:
      return NET_ERR_WOULD_BLOCK;
    case EBADF:
    case EINVAL:
      return NET_ERR_INVALID_ARGUMENT;
    case ENOMEM:
      return NET_ERR_INSUFFICIENT_CAPACITY;
    case ECONNABORTED:
      return NET_ERR_CONNECTION_ABORTED;
    case ECONNRESET:
      return NET_ERR_CONNECTION_RESET;
    case ENOTCONN:
      return NET_ERR_NOT_CONNECTED;
    case ECONNREFUSED:
      return NET_ERR_CONNECTION_REFUSED;
    default:
      return NET_ERR_FAILURE;
  }
}

// EPIPE, sending after the connection was shut down for writing, is reported like a socket that is
// not connected. It can arrive here only because Send suppresses the signal.
NetworkError MapSend(int e) {
  switch (e) {
    case EAGAIN:
      return NET_ERR_WOULD_BLOCK;
    case EBADF:
    case EINVAL:
      return NET_ERR_INVALID_ARGUMENT;
    case ENOMEM:
    case ENOBUFS:
      return NET_ERR_INSUFFICIENT_CAPACITY;
    case EPIPE:
    case ENOTCONN:
      return NET_ERR_NOT_CONNECTED;
    case ECONNRESET:
      return NET_ERR_CONNECTION_RESET;
    default:
      return NET_ERR_FAILURE;
  }
}

// The address the system wrote for a socket of `descriptor`; false, logged,
// when the network cannot take it as one of its addresses.
bool AddressOf(sockaddr_storage& sa, socklen_t length, NetworkAddress* address, int descriptor) {
  if (NetworkAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&sa), length, address)) return true;
  QHL_LOG(LOG_ERROR, "Downloader", "failed to convert accepted socket address for socket descriptor %d", descriptor);
  return false;
}

}  // namespace

NetworkError StandardSocketNetwork::CreateSocket(int* descriptor, NetworkAddressType type) {
  *descriptor = -1;
  // The output is already -1 here, so a failing return leaves no stale number for the caller to
  // close.
  int family;
  if (type == NET_ADDR_INET4) {
    family = AF_INET;
  } else if (type == NET_ADDR_INET6) {
    family = AF_INET6;
  } else {
    return NET_ERR_INVALID_ARGUMENT;
  }
  // Close-on-exec: the program launches other programs, which must not inherit
  // its connections.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved first, because the calls made for logging may change errno before it is mapped.
    int e = errno;
    QHL_LOG(LOG_ERROR, "Downloader", "error creating socket for address family %s: %s",
            NetworkAddressTypeToString(type), ErrnoText(e));
    return MapCreate(e);
  }
  *descriptor = fd;
  return NET_OK;
}

NetworkError StandardSocketNetwork::Close(int descriptor) {
  // Never retried on EINTR: the descriptor is released either way, and a second
  // close could hit a descriptor that another thread has just been given.
  if (::close(descriptor) == 0) return NET_OK;
  int e = errno;
  if (e == EINTR) return NET_OK;
  QHL_LOG(LOG_ERROR, "Downloader", "error closing socket decriptor %d: %s", descriptor, ErrnoText(e));
  // EBADF means that the number was not open, so the caller passed a wrong descriptor.
  return e == EBADF ? NET_ERR_INVALID_ARGUMENT : NET_ERR_FAILURE;
}

// The direction is 0 for reading, 1 for writing and 2 for both. With 1, for example, the peer sees
// the end of the stream but this side can still receive.
NetworkError StandardSocketNetwork::Shutdown(int descriptor, int direction) {
  static const int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
  // Must come before the table is indexed.
  if (direction < 0 || direction > 2) return NET_ERR_INVALID_ARGUMENT;
  if (::shutdown(descriptor, kHow[direction]) == 0) return NET_OK;
  int e = errno;
  QHL_LOG(LOG_ERROR, "Downloader", "error shutting down socket descriptor %d: %s", descriptor, ErrnoText(e));
  if (e == EBADF) return NET_ERR_INVALID_ARGUMENT;
  if (e == ENOTCONN) return NET_ERR_NOT_CONNECTED;
  return NET_ERR_FAILURE;
}

// The host name is not used; the address alone decides the target. NET_ERR_IN_PROGRESS is no
// failure: the caller waits until the socket is writable and then asks GetError for the outcome.
NetworkError StandardSocketNetwork::Connect(int descriptor, const NetworkAddress& address, const char*) {
  sockaddr_storage sa;
  socklen_t length;
  if (!address.ToSockAddr(&sa, &length)) return NET_ERR_INVALID_ARGUMENT;
  if (::connect(descriptor, reinterpret_cast<sockaddr*>(&sa), length) == 0) return NET_OK;
  int e = errno;
  // An interrupted connect goes on in the background, exactly like one in progress.
  if (e == EINPROGRESS || e == EINTR) return NET_ERR_IN_PROGRESS;
  QHL_LOG(LOG_ERROR, "Downloader", "error connecting socket descriptor %d: %s", descriptor, ErrnoText(e));
  return MapConnect(e);
}

NetworkError StandardSocketNetwork::Bind(int descriptor, const NetworkAddress& address) {
  sockaddr_storage sa;
  socklen_t length;
  if (!address.ToSockAddr(&sa, &length)) return NET_ERR_INVALID_ARGUMENT;
  if (::bind(descriptor, reinterpret_cast<sockaddr*>(&sa), length) == 0) return NET_OK;
  int e = errno;
  // Has to outlive the log call, since Format writes the text into it.
  char text[kNetworkAddressTextSize];
  QHL_LOG(LOG_ERROR, "Downloader", "error binding socket descriptor %d to address %s: %s", descriptor,
          address.Format(text, sizeof text), ErrnoText(e));
  return MapBind(e);
}

NetworkError StandardSocketNetwork::Listen(int descriptor) {
  if (::listen(descriptor, kListenBacklog) == 0) return NET_OK;
  int e = errno;
  QHL_LOG(LOG_ERROR, "Downloader", "error listening to socket descriptor %d: %s", descriptor, ErrnoText(e));
  if (e == EBADF) return NET_ERR_INVALID_ARGUMENT;
  if (e == EADDRINUSE) return NET_ERR_INSUFFICIENT_CAPACITY;
  return NET_ERR_FAILURE;
}

// After a bind to port 0 this tells which port the system chose.
NetworkError StandardSocketNetwork::GetLocalAddress(int descriptor, NetworkAddress* address) {
  sockaddr_storage sa;
  // Room for the larger of the two supported address kinds; an IPv4 address fits as well. The call
  // replaces it with the length actually written.
  socklen_t length = sizeof(sockaddr_in6);
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    int e = errno;
    QHL_LOG(LOG_ERROR, "Downloader", "error getting socket address for descriptor %d: %s", descriptor, ErrnoText(e));
    if (e == EBADF) return NET_ERR_INVALID_ARGUMENT;
    if (e == EADDRINUSE) return NET_ERR_INSUFFICIENT_CAPACITY;
    return NET_ERR_FAILURE;
  }
  return AddressOf(sa, length, address, descriptor) ? NET_OK : NET_ERR_FAILURE;
}

NetworkError StandardSocketNetwork::Accept(int descriptor, int* newDescriptor, NetworkAddress* peer) {
  *newDescriptor = -1;
  sockaddr_storage sa;
  socklen_t length;
  int fd;
  do {
    // Set anew for each attempt, because accept4 uses the same variable for the size it is given
    // and the size it returns.
    length = sizeof(sockaddr_in6);
    fd = ::accept4(descriptor, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    // No connection is waiting, which is routine on a non-blocking listener and so is not logged.
    if (e == EAGAIN) return NET_ERR_WOULD_BLOCK;
    QHL_LOG(LOG_ERROR, "Downloader", "error accepting connection from socket descriptor %d: %s", descriptor,
            ErrnoText(e));
    return MapAccept(e);
  }
  // Nobody else knows the accepted descriptor yet, so it has to be closed here or it would leak.
  // The caller's output stays -1.
  if (!AddressOf(sa, length, peer, descriptor)) {
    ::close(fd);
    return NET_ERR_FAILURE;
  }
  *newDescriptor = fd;
  return NET_OK;
}

// On entry *length is the buffer's capacity, on success the count received. With a capacity above
// 0, a count of 0 means that the peer has finished sending. On an error *length keeps its old
// value.
NetworkError StandardSocketNetwork::Recv(int descriptor, void* buffer, size_t* length) {
  ssize_t n;
  do {
    n = ::recv(descriptor, buffer, *length, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *length = static_cast<size_t>(n);
    return NET_OK;
  }
  int e = errno;
  if (e == EAGAIN) return NET_ERR_WOULD_BLOCK;
  QHL_LOG(LOG_ERROR, "Downloader", "error receiving data from socket descriptor %d: %s", descriptor, ErrnoText(e));
  return MapRecv(e);
}

// Success may cover only part of the data: if the system takes 200 of 1000 bytes, *length becomes
// 200 and the caller has to send the other 800.
NetworkError StandardSocketNetwork::Send(int descriptor, const void* data, size_t* length) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE instead of SIGPIPE.
    n = ::send(descriptor, data, *length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *length = static_cast<size_t>(n);
    return NET_OK;
  }
  int e = errno;
  if (e == EAGAIN) return NET_ERR_WOULD_BLOCK;
  QHL_LOG(LOG_ERROR, "Downloader", "error sending data to socket descriptor %d: %s", descriptor, ErrnoText(e));
  return MapSend(e);
}

// Reads the flags and changes only O_NONBLOCK, so the others survive: O_RDWR | O_NONBLOCK becomes
// O_RDWR for blocking, and the reverse otherwise.
NetworkError StandardSocketNetwork::SetBlocking(int descriptor, bool blocking) {
  int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) {
    int e = errno;
    QHL_LOG(LOG_ERROR, "Network", "error getting socket descriptor flags: %s", ErrnoText(e));
    return e == EBADF || e == EINVAL ? NET_ERR_INVALID_ARGUMENT : NET_ERR_FAILURE;
  }
  int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(descriptor, F_SETFL, wanted) < 0) {
    QHL_LOG(LOG_ERROR, "Network", "error setting socket blocking flag: %s", ErrnoText(errno));
    return NET_ERR_FAILURE;
  }
  return NET_OK;
}

// Reading SO_ERROR also clears it, so the outcome can be fetched only once; a second call would
// return NET_OK for a connect that failed.
NetworkError StandardSocketNetwork::GetError(int descriptor) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    int e = errno;
    QHL_LOG(LOG_ERROR, "Network", "failed to get socket option SO_ERROR: %s", ErrnoText(e));
    return e == EBADF || e == EINVAL ? NET_ERR_INVALID_ARGUMENT : NET_ERR_FAILURE;
  }
  if (pending == 0) return NET_OK;
  // The pending error of a connect that went on in the background: read as the
  // connect itself would have returned it.
  const NetworkError mapped = MapConnect(pending);
  // The general result hides which error it was, so the number is logged here.
  if (mapped == NET_ERR_FAILURE) QHL_LOG(LOG_ERROR, "Network", "unexpected socket error %d", pending);
  return mapped;
}

NetworkError StandardSocketNetwork::CreatePollSet(std::shared_ptr<SocketPollSet>& pollSet) {
  std::shared_ptr<PollSocketPollSet> set;
  NetworkError error = PollSocketPollSet::Create(set);
  // Assigned only on success; after an error the caller's pointer is as it was.
  if (error == NET_OK) pollSet = std::move(set);
  return error;
}

}  // namespace qhl
