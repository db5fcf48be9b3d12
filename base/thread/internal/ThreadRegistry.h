#pragma once

#include <vector>

namespace Corvanta::Thread {
struct Object;
}

namespace Corvanta::Thread::internal {

void RegistryInsert(Object* object);
void RegistryRemove(Object* object);
// The live objects, each with one reference added for the caller to release.
// Objects whose last reference is already gone are left out.
std::vector<Object*> RegistrySnapshot();

}  // namespace Corvanta::Thread::internal
