#pragma once
// The poll set over poll(2) with an eventfd for wake-ups. Unlike select's
// fixed sets, poll takes any descriptor the process may open: a program that
// already holds a thousand files can still download.

#include <poll.h>

#include <mutex>
#include <vector>

#include "qhl_dl2/net/SocketPollSet.h"

namespace qhl {

class PollSocketPollSet : public SocketPollSet {
 public:
  static NetworkError Create(std::shared_ptr<PollSocketPollSet>& out);
  ~PollSocketPollSet() override;

  NetworkError Add(int descriptor, uint32_t bits) override;
  NetworkError Remove(int descriptor, uint32_t bits) override;
  NetworkError Wait(const SocketPollEvent** events, uint32_t* count, Duration timeout) override;
  void Notify() override;

 private:
  struct Entry {
    int descriptor;
    uint32_t bits;
  };

  PollSocketPollSet() = default;

  int wakeFd_ = -1;
  std::mutex mutex_;
  std::vector<Entry> registered_;
  // Reused from wait to wait: the descriptors handed to poll (the wake-up
  // first), what poll found ready, and the events reported.
  std::vector<pollfd> polled_;
  std::vector<pollfd> ready_;
  std::vector<SocketPollEvent> results_;
  bool notified_ = false;
  bool waiting_ = false;
};

}  // namespace qhl
