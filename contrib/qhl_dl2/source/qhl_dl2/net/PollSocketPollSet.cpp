#include "qhl_dl2/net/PollSocketPollSet.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

NetworkError PollSocketPollSet::Create(std::shared_ptr<PollSocketPollSet>& out) {
  // A counter, not a pipe: waking the waiter costs one small write and no
  // pipe buffer, and any number of wake-ups drain with one read.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    QHL_LOG(LOG_ERROR, "Network", "failed to create notification descriptor: %s", std::strerror(errno));
    return NET_ERR_FAILURE;
  }
  std::shared_ptr<PollSocketPollSet> set(new PollSocketPollSet);
  set->wakeFd_ = fd;
  out = std::move(set);
  return NET_OK;
}

PollSocketPollSet::~PollSocketPollSet() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

NetworkError PollSocketPollSet::Add(int descriptor, uint32_t bits) {
  if (bits == 0) return NET_OK;
  if (descriptor < 0) return NET_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : registered_) {
    if (e.descriptor == descriptor) {
      e.bits |= bits;
      return NET_OK;
    }
  }
  registered_.push_back(Entry{descriptor, bits});
  return NET_OK;
}

NetworkError PollSocketPollSet::Remove(int descriptor, uint32_t bits) {
  if (bits == 0) return NET_OK;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < registered_.size(); ++i) {
    if (registered_[i].descriptor != descriptor) continue;
    registered_[i].bits &= ~bits;
    if (registered_[i].bits == 0) registered_.erase(registered_.begin() + static_cast<long>(i));
    return NET_OK;
  }
  return NET_ERR_NOT_FOUND;
}

void PollSocketPollSet::Notify() {
  std::lock_guard<std::mutex> lock(mutex_);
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

namespace {

// What poll saw, as the bits select would have set: an error, a hang-up or a
// descriptor that is no longer open makes it both readable and writable, so
// that the waiting operation runs and meets the failure itself.
uint32_t ReadyBits(uint32_t interest, short revents) {
  const short failed = POLLERR | POLLHUP | POLLNVAL;
  uint32_t ready = 0;
  if ((interest & POLL_READABLE) && (revents & (POLLIN | failed))) ready |= POLL_READABLE;
  if ((interest & POLL_WRITABLE) && (revents & (POLLOUT | failed))) ready |= POLL_WRITABLE;
  if ((interest & POLL_EXCEPTIONAL) && (revents & POLLPRI)) ready |= POLL_EXCEPTIONAL;
  return ready;
}

}  // namespace

NetworkError PollSocketPollSet::Wait(const SocketPollEvent** events, uint32_t* count, Duration timeout) {
  *count = 0;
  *events = nullptr;
  int nRead = 1, nWrite = 0, nExcept = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_) std::abort();  // a second waiter: the loop's invariant is broken
    if (notified_) {
      notified_ = false;
      return NET_OK;
    }
    polled_.clear();
    polled_.push_back(pollfd{wakeFd_, POLLIN, 0});
    for (const Entry& e : registered_) {
      short wanted = 0;
      if (e.bits & POLL_READABLE) wanted |= POLLIN, ++nRead;
      if (e.bits & POLL_WRITABLE) wanted |= POLLOUT, ++nWrite;
      if (e.bits & POLL_EXCEPTIONAL) wanted |= POLLPRI, ++nExcept;
      polled_.push_back(pollfd{e.descriptor, wanted, 0});
    }
    waiting_ = true;
  }

  timespec limit{};
  if (timeout >= 0) {
    limit.tv_sec = static_cast<time_t>(timeout / kNanosecondsPerSecond);
    limit.tv_nsec = static_cast<long>(timeout % kNanosecondsPerSecond);
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09lds", static_cast<long long>(limit.tv_sec), limit.tv_nsec);
    QHL_LOG(LOG_DEBUG, "Network", "poll(): #rd=%d #wr=%d #ex=%d tv=%s", nRead, nWrite, nExcept, text);
  } else {
    QHL_LOG(LOG_DEBUG, "Network", "poll(): #rd=%d #wr=%d #ex=%d", nRead, nWrite, nExcept);
  }
  int result = ::ppoll(polled_.data(), polled_.size(), timeout >= 0 ? &limit : nullptr, nullptr);
  int pollErrno = errno;
  QHL_LOG(LOG_DEBUG, "Network", "poll() -> %d", result);

  std::lock_guard<std::mutex> lock(mutex_);
  waiting_ = false;
  notified_ = false;
  if (result < 0) {
    if (pollErrno == EINTR) return NET_OK;
    QHL_LOG(LOG_ERROR, "Network", "error in poll() call: %s", std::strerror(pollErrno));
    return NET_ERR_FAILURE;
  }
  ready_.clear();
  for (size_t i = 1; i < polled_.size(); ++i)
    if (polled_[i].revents) ready_.push_back(polled_[i]);
  // In registration order; entries added since the wait began were not
  // polled, and entries removed meanwhile are not reported.
  results_.clear();
  for (const Entry& e : registered_)
    for (const pollfd& p : ready_)
      if (p.fd == e.descriptor) {
        if (uint32_t ready = ReadyBits(e.bits, p.revents))
          results_.push_back(SocketPollEvent{static_cast<uint32_t>(e.descriptor), ready});
        break;
      }
  *events = results_.empty() ? nullptr : results_.data();
  *count = static_cast<uint32_t>(results_.size());
  NetworkError error = NET_OK;
  if (polled_[0].revents & POLLIN) {
    uint64_t wakeUps = 0;
    ssize_t n;
    do {
      n = ::read(wakeFd_, &wakeUps, sizeof wakeUps);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) {
      QHL_LOG(LOG_ERROR, "Network", "error reading from notification descriptor: %s", std::strerror(errno));
      error = NET_ERR_FAILURE;
    }
  }
  return error;
}

}  // namespace qhl
