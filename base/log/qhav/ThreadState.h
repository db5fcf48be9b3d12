#pragma once

namespace qhav::log {

// Per-thread logging state: the context value that each message of the
// thread carries while logging is enabled. Created with 0 on a thread's
// first use, freed when the thread ends.
struct ThreadState {
  int contextValue = 0;

  static ThreadState& Current();
};

}  // namespace qhav::log
