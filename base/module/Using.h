#pragma once

#include <cstddef>
#include <cstdint>

// The module registry: named modules of the base library with use counts,
// shutdown functions and the modules each one uses. A module whose use count
// drops to zero is shut down, which drops its uses of the modules it depends
// on, so modules shut down users first.
//
// The registry takes no lock: modules register from static initializers
// before threads start, and shutdowns run on the exiting thread.
namespace Corvanta::Using {

using ShutdownFunction = void (*)();

inline constexpr size_t kMaxModules = 32;
inline constexpr size_t kHashSlots = 64;
inline constexpr size_t kMaxDependencies = 128;
inline constexpr size_t kNamePoolSize = 1024;

struct DependencyNode {
  uint16_t module;
  DependencyNode* next;
};

struct Module {
  const char* name;  // in the name pool, cut when the pool ran short
  uint16_t id;
  int16_t useCount;
  ShutdownFunction shutdown;  // null once it has run
  uint16_t dependencyCount;
  DependencyNode* dependencies;
  bool shutDown;  // its shutdown has run; it never runs again
};

struct HashSlot {
  uint32_t hash;  // 0 = empty
  uint16_t module;
};

// FNV-style over the name, starting from the FNV prime; never 0.
uint32_t Hash(const char* name);

// The module of that name, created on first use (use count 0, a shutdown
// that does nothing). Null only when the registry is full.
Module* GetModule(const char* name);
// Records that `module` uses `used`: once per pair, raising used's count.
// False when a name cannot be registered or no dependency node is left.
bool AddDependency(const char* module, const char* used);
// Shuts down every module nobody uses, repeatedly until none is left to do.
void RunShutdowns();
// False when the registry is full; does nothing for a module already shut down.
bool SetShutdown(const char* name, ShutdownFunction shutdown);
bool FindModule(const char* name, uint16_t* index);
// Calls visit for each used hash slot in slot order.
void EnumerateSlots(void (*visit)(const HashSlot& slot, const Module& module, void* context), void* context);

// A use of a module held by static storage: taken on construction (with an
// optional shutdown function and the modules it uses), dropped on
// destruction, which runs the shutdowns that become due.
class ModuleUse {
 public:
  explicit ModuleUse(const char* name, ShutdownFunction shutdown = nullptr, const char* const* uses = nullptr,
                     size_t useCount = 0);
  ~ModuleUse();
  ModuleUse(const ModuleUse&) = delete;
  ModuleUse& operator=(const ModuleUse&) = delete;

  const char* Name() const { return name_; }

 private:
  const char* name_;  // first, as the registry's users expect
  Module* module_;
};

}  // namespace Corvanta::Using
