#pragma once

#include <cstddef>

// The main bundle's location: the nearest "*.app" folder above the running
// executable, or the executable's own folder when it is not inside a bundle.
// (Only this much of the system-services layer is needed here so far.)
namespace Corvanta::System {

// Bounded copy, always terminated; false for a null buffer, a size that is
// not positive, or when the executable's path cannot be had.
bool GetBundlePath(char* buffer, ptrdiff_t size);

// The folder that contains the application bundle, with a trailing separator.
bool GetApplicationDirectory(char* buffer, ptrdiff_t size);

// The bundle path for a given executable path (tests).
bool GetBundlePathFor(const char* executable, char* buffer, ptrdiff_t size);

}  // namespace Corvanta::System
