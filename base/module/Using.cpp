#include "base/module/Using.h"

#include <cstring>
#include <iterator>

namespace Corvanta::Using {
namespace {

constexpr uint32_t kHashStart = 16777619;

// Constant-initialised: usable by static initializers in any order.
constinit HashSlot g_slots[kHashSlots] = {};
constinit size_t g_slotCount = 0;
constinit char g_names[kNamePoolSize] = {};
constinit size_t g_namesUsed = 0;
constinit Module g_modules[kMaxModules] = {};
constinit uint16_t g_moduleCount = 0;
constinit DependencyNode g_nodes[kMaxDependencies] = {};
constinit size_t g_nodesUsed = 0;

void DoNothing() {}

// The slot holding the hash, or the empty slot where it would go; -1 when
// every slot is taken by other names.
int FindSlot(uint32_t hash) {
  for (size_t probe = 0; probe < kHashSlots; ++probe) {
    size_t slot = (hash + probe) % kHashSlots;
    if (g_slots[slot].hash == 0 || g_slots[slot].hash == hash) return int(slot);
  }
  return -1;
}

const char* StoreName(const char* name) {
  char* start = g_names + g_namesUsed;
  size_t room = kNamePoolSize - g_namesUsed;
  if (room == 0) return g_names + kNamePoolSize - 1;  // the pool's last byte is always a terminator
  size_t n = strnlen(name, room - 1);
  std::memcpy(start, name, n);
  start[n] = '\0';
  g_namesUsed += n + 1;
  return start;
}

}  // namespace

uint32_t Hash(const char* name) {
  uint32_t h = kHashStart;
  if (name) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
      h ^= *p;
      h *= kHashStart;
    }
  }
  return h ? h : 1;
}

Module* GetModule(const char* name) {
  if (!name) return nullptr;
  uint32_t h = Hash(name);
  int slot = FindSlot(h);
  if (slot < 0) return nullptr;
  if (g_slots[slot].hash == h) return &g_modules[g_slots[slot].module];
  if (g_moduleCount == kMaxModules) return nullptr;

  uint16_t index = g_moduleCount++;
  Module& m = g_modules[index];
  m = Module{};
  m.name = StoreName(name);
  m.id = index;
  m.shutdown = DoNothing;
  g_slots[slot] = {h, index};
  ++g_slotCount;
  return &m;
}

bool AddDependency(const char* module, const char* used) {
  Module* user = GetModule(module);
  Module* target = GetModule(used);
  if (!user || !target) return false;
  for (DependencyNode* n = user->dependencies; n; n = n->next) {
    if (n->module == target->id) return true;
  }
  if (g_nodesUsed == kMaxDependencies) return false;
  DependencyNode* node = &g_nodes[g_nodesUsed++];
  *node = {target->id, nullptr};
  DependencyNode** tail = &user->dependencies;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  ++user->dependencyCount;
  ++target->useCount;
  return true;
}

void RunShutdowns() {
  bool ranOne;
  do {
    ranOne = false;
    for (size_t slot = 0; slot < kHashSlots; ++slot) {
      if (g_slots[slot].hash == 0) continue;
      Module& m = g_modules[g_slots[slot].module];
      if (!m.shutdown || m.useCount > 0) continue;
      ShutdownFunction shutdown = m.shutdown;
      m.shutdown = nullptr;
      m.shutDown = true;
      shutdown();
      for (DependencyNode* n = m.dependencies; n; n = n->next) --g_modules[n->module].useCount;
      m.dependencyCount = 0;
      m.dependencies = nullptr;
      ranOne = true;
    }
  } while (ranOne);
}

bool SetShutdown(const char* name, ShutdownFunction shutdown) {
  Module* m = GetModule(name);
  if (!m) return false;
  if (!m->shutDown) m->shutdown = shutdown ? shutdown : DoNothing;
  return true;
}

bool FindModule(const char* name, uint16_t* index) {
  if (!name) return false;
  uint32_t h = Hash(name);
  int slot = FindSlot(h);
  if (slot < 0 || g_slots[slot].hash != h) return false;
  if (index) *index = g_slots[slot].module;
  return true;
}

void EnumerateSlots(void (*visit)(const HashSlot& slot, const Module& module, void* context), void* context) {
  if (!visit) return;
  for (size_t slot = 0; slot < kHashSlots; ++slot) {
    if (g_slots[slot].hash != 0) visit(g_slots[slot], g_modules[g_slots[slot].module], context);
  }
}

ModuleUse::ModuleUse(const char* name, ShutdownFunction shutdown, const char* const* uses, size_t useCount)
    : name_(name), module_(GetModule(name)) {
  if (!module_) return;
  ++module_->useCount;
  if (shutdown) SetShutdown(name, shutdown);
  for (size_t i = 0; i < useCount; ++i) AddDependency(name, uses[i]);
}

ModuleUse::~ModuleUse() {
  if (!module_) return;
  --module_->useCount;
  RunShutdowns();
}

}  // namespace Corvanta::Using

// The base library's start-up uses. They live in this file so that every
// program that links the registry also takes them (a separate object file of
// a static library would be dropped by the linker). Members are built in
// order and destroyed in reverse, which is what gives the exit order:
// GlobalUse, Log then Time, and once File's last use is gone File, then
// Inode and ThreadLocalStorage, then Thread, and Memory last. Owners of these
// modules install their shutdown work with SetShutdown.
namespace Corvanta::Using {
namespace {

constexpr const char* kFile = "Corvanta::File";
constexpr const char* kInode = "Corvanta::Inode";
constexpr const char* kLog = "Corvanta::Log";
constexpr const char* kMemory = "Corvanta::Memory";
constexpr const char* kThread = "Corvanta::Thread";
constexpr const char* kThreadLocalStorage = "Corvanta::ThreadLocalStorage";
constexpr const char* kTime = "Corvanta::Time";
constexpr const char* kGlobalUse = "Corvanta::Using::GlobalUse";

struct Dependency {
  Dependency(const char* module, const char* used) { AddDependency(module, used); }
};

const char* const kFileUses[] = {kMemory, kThreadLocalStorage};
const char* const kLogUses[] = {kTime};
const char* const kThreadUses[] = {kMemory};
const char* const kGlobalUses[] = {kFile, kMemory};

struct BaseModuleUses {
  Dependency tlsUsesMemory{kThreadLocalStorage, kMemory};
  ModuleUse file1{kFile};
  ModuleUse file2{kFile};
  ModuleUse inode{kInode};
  Dependency fileUsesInode{kFile, kInode};
  Dependency inodeUsesMemory{kInode, kMemory};
  ModuleUse file{kFile, nullptr, kFileUses, std::size(kFileUses)};
  ModuleUse log{kLog, nullptr, kLogUses, std::size(kLogUses)};
  ModuleUse memory{kMemory};
  ModuleUse thread{kThread, nullptr, kThreadUses, std::size(kThreadUses)};
  Dependency tlsUsesThread{kThreadLocalStorage, kThread};
  ModuleUse threadLocalStorage{kThreadLocalStorage};
  ModuleUse globalUse{kGlobalUse, nullptr, kGlobalUses, std::size(kGlobalUses)};
};

BaseModuleUses g_baseModuleUses;

}  // namespace
}  // namespace Corvanta::Using
