/*
 * Waits with select() for a list of registered descriptors, plus an eventfd through which another
 * thread can end the wait early. Add and Remove edit the list under the mutex; Wait turns it into
 * descriptor sets, lets go of the mutex for the blocking call, then retakes it to build the
 * events. A change to the list does not itself wake a running select(), so a new descriptor is
 * watched from the next Wait on. One thread may wait at a time.
 */
#include "net/SelectSocketPollSet.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/internal/Log.h"

namespace qhl {

NetworkError SelectSocketPollSet::Create(std::shared_ptr<SelectSocketPollSet>& out) {
  // A counter, not a pipe: waking the waiter costs one small write and no
  // pipe buffer, and any number of wake-ups drain with one read.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    QHL_LOG(LOG_ERROR, "Network", "failed to create notification descriptor: %s", std::strerror(errno));
    return NET_ERR_FAILURE;
  }
  // Wait puts this descriptor into its read set too, so it has to meet the same limit as the
  // sockets.
  if (fd >= kSelectDescriptorLimit) {
    QHL_LOG(LOG_ERROR, "Network", "notification descriptor %d is beyond the select limit of %d", fd,
            kSelectDescriptorLimit);
    ::close(fd);
    return NET_ERR_INSUFFICIENT_CAPACITY;
  }
  std::shared_ptr<SelectSocketPollSet> set(new SelectSocketPollSet);
  set->wakeFd_ = fd;
  out = std::move(set);
  return NET_OK;
}

SelectSocketPollSet::~SelectSocketPollSet() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

NetworkError SelectSocketPollSet::Add(int descriptor, uint32_t bits) {
  if (bits == 0) return NET_OK;
  if (descriptor < 0) return NET_ERR_INVALID_ARGUMENT;
  if (descriptor >= kSelectDescriptorLimit) {
    QHL_LOG(LOG_ERROR, "Network", "socket descriptor %d is beyond the select limit of %d", descriptor,
            kSelectDescriptorLimit);
    return NET_ERR_INSUFFICIENT_CAPACITY;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : registered_) {
    if (e.descriptor == descriptor) {
      // A descriptor has one entry and repeated bits are not counted: adding POLL_READABLE twice
      // is undone by a single Remove.
      e.bits |= bits;
      return NET_OK;
    }
  }
  registered_.push_back(Entry{descriptor, bits});
  return NET_OK;
}

NetworkError SelectSocketPollSet::Remove(int descriptor, uint32_t bits) {
  if (bits == 0) return NET_OK;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < registered_.size(); ++i) {
    if (registered_[i].descriptor != descriptor) continue;
    registered_[i].bits &= ~bits;
    if (registered_[i].bits == 0) registered_.erase(registered_.begin() + static_cast<long>(i));
    return NET_OK;
  }
  // Reached only when the descriptor has no entry; clearing bits that an existing entry lacks
  // still returns NET_OK.
  return NET_ERR_NOT_FOUND;
}

void SelectSocketPollSet::Notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Wait sets waiting_ under this mutex before it blocks. A wake-up therefore either stays in
  // notified_ for the next Wait or lands in the eventfd, where select() sees it even if it has not
  // started yet.
  if (!waiting_) {
    notified_ = true;
    return;
  }
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(wakeFd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // A counter at its limit already holds a wake-up, so EAGAIN loses nothing.
  if (n < 0 && errno != EAGAIN)
    QHL_LOG(LOG_ERROR, "Network", "error sending poll notification: %s", std::strerror(errno));
}

// The events point into results_ and hold until a later Wait rebuilds it. NET_OK with a count of
// zero is normal: a time-out, a wake-up or a signal can cause it. A negative timeout waits without
// limit.
NetworkError SelectSocketPollSet::Wait(const SocketPollEvent** events, uint32_t* count, Duration timeout) {
  *count = 0;
  *events = nullptr;
  fd_set readSet, writeSet, exceptSet;
  int highest;
  int nRead = 1, nWrite = 0, nExcept = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_) std::abort();  // a second waiter: the loop's invariant is broken
    if (notified_) {
      notified_ = false;
      return NET_OK;
    }
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    FD_SET(wakeFd_, &readSet);
    highest = wakeFd_;
    for (const Entry& e : registered_) {
      if (e.bits & POLL_READABLE) FD_SET(e.descriptor, &readSet), ++nRead;
      if (e.bits & POLL_WRITABLE) FD_SET(e.descriptor, &writeSet), ++nWrite;
      if (e.bits & POLL_EXCEPTIONAL) FD_SET(e.descriptor, &exceptSet), ++nExcept;
      if (e.descriptor > highest) highest = e.descriptor;
    }
    waiting_ = true;
  }

  timeval tv;
  timeval* limit = nullptr;
  if (timeout >= 0) {
    tv.tv_sec = static_cast<time_t>(timeout / kNanosecondsPerSecond);
    // The timeout is in nanoseconds: 1500000000 gives 1 second and 500000 microseconds. Less than
    // 1000 becomes zero, which makes select() return at once.
    tv.tv_usec = static_cast<suseconds_t>((timeout / 1000) % 1000000);
    limit = &tv;
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%06lds", static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    QHL_LOG(LOG_DEBUG, "Network", "select(): #rd=%d #wr=%d #ex=%d tv=%s", nRead, nWrite, nExcept, text);
  } else {
    QHL_LOG(LOG_DEBUG, "Network", "select(): #rd=%d #wr=%d #ex=%d", nRead, nWrite, nExcept);
  }
  int result = ::select(highest + 1, &readSet, &writeSet, &exceptSet, limit);
  // Saved right away, because the logging and locking that follow may change errno.
  int selectErrno = errno;
  QHL_LOG(LOG_DEBUG, "Network", "select() -> %d", result);

  std::lock_guard<std::mutex> lock(mutex_);
  waiting_ = false;
  notified_ = false;
  if (result < 0) {
    // The sets are not usable after an error, so they are not read. A wake-up already written
    // stays in the eventfd and ends the next select().
    if (selectErrno == EINTR) return NET_OK;
    QHL_LOG(LOG_ERROR, "Network", "error in select() call: %s", std::strerror(selectErrno));
    return NET_ERR_FAILURE;
  }
  results_.clear();
  for (const Entry& e : registered_) {
    // Entries added after the sets were built were not part of this select.
    if (e.descriptor > highest) continue;
    uint32_t ready = 0;
    if ((e.bits & POLL_READABLE) && FD_ISSET(e.descriptor, &readSet)) ready |= POLL_READABLE;
    if ((e.bits & POLL_WRITABLE) && FD_ISSET(e.descriptor, &writeSet)) ready |= POLL_WRITABLE;
    if ((e.bits & POLL_EXCEPTIONAL) && FD_ISSET(e.descriptor, &exceptSet)) ready |= POLL_EXCEPTIONAL;
    if (ready) results_.push_back(SocketPollEvent{static_cast<uint32_t>(e.descriptor), ready});
  }
  *events = results_.empty() ? nullptr : results_.data();
  *count = static_cast<uint32_t>(results_.size());
  NetworkError error = NET_OK;
  // This local count hides the output parameter, so draining the eventfd leaves the event count
  // alone.
  if (FD_ISSET(wakeFd_, &readSet)) {
    uint64_t count = 0;
    ssize_t n;
    do {
      n = ::read(wakeFd_, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) {
      QHL_LOG(LOG_ERROR, "Network", "error reading from notification descriptor: %s", std::strerror(errno));
      error = NET_ERR_FAILURE;
    }
  }
  return error;
}

}  // namespace qhl
