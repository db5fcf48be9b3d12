/*
 * Keeps entries_ sorted by due time, so the next timer is always at the front.
 */
#include "qhl_dl2/shared/TimerList.h"

#include <algorithm>

namespace qhl {

bool TimerList::Insert(TimePoint when, Action&& action) {
  if (entries_.empty() || when < entries_.front().when) {
    entries_.insert(entries_.begin(), Entry{when, std::move(action)});
    return true;
  }
  // upper_bound lands behind equal times: a second 20 put into 10, 20, 30 goes just before 30.
  auto pos =
      std::upper_bound(entries_.begin(), entries_.end(), when, [](TimePoint t, const Entry& e) { return t < e.when; });
  entries_.insert(pos, Entry{when, std::move(action)});
  return false;
}

// The list must not be empty.
Action TimerList::TakeFirst() {
  Action action = std::move(entries_.front().action);
  entries_.erase(entries_.begin());
  return action;
}

std::vector<TimerList::Entry> TimerList::TakeAll() {
  std::vector<Entry> all;
  all.swap(entries_);
  return all;
}

}  // namespace qhl
