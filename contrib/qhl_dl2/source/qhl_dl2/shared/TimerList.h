#pragma once
// The ordered timer list of the network loop. Not locked: the loop keeps it
// under its own mutex.

#include <vector>

#include "qhl_dl2/shared/Action.h"
#include "qhl_dl2/shared/Clock.h"

namespace qhl {

class TimerList {
 public:
  struct Entry {
    TimePoint when;
    Action action;
  };

  // Equal time points keep the order in which they were inserted. Returns
  // whether the entry became the first one.
  bool Insert(TimePoint when, Action&& action);
  bool Empty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }
  TimePoint FirstTime() const { return entries_.front().when; }
  bool IsFirstDue(TimePoint now) const { return !entries_.empty() && entries_.front().when <= now; }
  // Removes the first entry; the others keep their order.
  Action TakeFirst();
  // Hands every entry's action out, leaving the list empty.
  std::vector<Entry> TakeAll();

 private:
  std::vector<Entry> entries_;
};

}  // namespace qhl
