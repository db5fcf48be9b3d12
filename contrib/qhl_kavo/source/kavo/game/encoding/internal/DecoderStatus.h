#pragma once

#include "kavo/Error.h"

namespace kavo {

// Results after which decoding goes on: a missing key or nothing to verify
// against is no failure of the data.
inline bool Soft(Error e) { return e == E_SUCCESS || e == E_MISSING_CRYPTKEY || e == E_NOT_VERIFIED; }

}  // namespace kavo
