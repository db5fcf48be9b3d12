#pragma once

#include <cstdint>

namespace kavo::patch {}  // namespace kavo::patch
