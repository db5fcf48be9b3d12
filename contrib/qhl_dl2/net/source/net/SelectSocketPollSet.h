#pragma once
// The poll set over select() with a notification descriptor. select's descriptor sets
// hold descriptors below FD_SETSIZE only; anything at or above is refused
// rather than written past the end of an fd_set.

#include <sys/select.h>

#include <mutex>
#include <vector>

#include "net/SocketPollSet.h"

namespace qhl {

constexpr int kSelectDescriptorLimit = FD_SETSIZE;

class SelectSocketPollSet : public SocketPollSet {
 public:
  static NetworkError Create(std::shared_ptr<SelectSocketPollSet>& out);
  ~SelectSocketPollSet() override;

  NetworkError Add(int descriptor, uint32_t bits) override;
  NetworkError Remove(int descriptor, uint32_t bits) override;
  NetworkError Wait(const SocketPollEvent** events, uint32_t* count, Duration timeout) override;
  void Notify() override;

 private:
  struct Entry {
    int descriptor;
    uint32_t bits;
  };

  SelectSocketPollSet() = default;

  int wakeFd_ = -1;
  std::mutex mutex_;
  std::vector<Entry> registered_;
  std::vector<SocketPollEvent> results_;
  bool notified_ = false;
  bool waiting_ = false;
};

}  // namespace qhl
