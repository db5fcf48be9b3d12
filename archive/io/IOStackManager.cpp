/*
 * Turns a stream's flag word into a chain of layer records and sends requests through it.
 * GetIOStack looks the word up in a shared list, composes the chain on a miss and publishes it for
 * later callers. Every record already holds the resolved operation for each slot, so SendRequest
 * and PassDown index a table instead of searching the chain. Published chains are shared and stay
 * unchanged until shutdown frees them.
 */
#include <atomic>
#include <mutex>

#include "archive/io/FileStream.h"
#include "archive/io/IOLayer.h"
#include "base/lock/Mutex.h"
#include "base/module/Using.h"

namespace System_Ulvik {
namespace {

constexpr const char* kModuleName = "System_Ulvik::IOStackManager";

struct CachedStack {
  uint32_t flags;
  const IOLayer* top;
  CachedStack* next;
};

// Insertions take the mutex; lookups walk the list from an atomic head, so a
// published entry is never changed and never freed before shutdown.
struct StackManager {
  Corvanta::Lock::Mutex mutex;
  std::atomic<CachedStack*> head{nullptr};
};

// Null before the first GetManager call and again after shutdown.
std::atomic<StackManager*> g_manager{nullptr};

// Frees the whole chain at once, because upper records hold owner pointers into lower ones.
void FreeStack(const IOLayer* top) {
  while (top != nullptr) {
    const IOLayer* lower = top->lower;
    delete top;
    top = lower;
  }
}

// The exchange makes a repeated call return early. No stack handed out by GetIOStack may be used
// afterwards.
void ShutdownManager() {
  StackManager* manager = g_manager.exchange(nullptr);
  if (manager == nullptr) return;
  CachedStack* entry = manager->head.load();
  while (entry != nullptr) {
    CachedStack* next = entry->next;
    FreeStack(entry->top);
    delete entry;
    entry = next;
  }
  delete manager;
}

// The once flag is never reset, so after shutdown this returns null rather than building a second
// manager, and GetIOStack fails.
StackManager* GetManager() {
  static const char* const kUses[] = {"Corvanta::Memory"};
  // The use is dropped at exit, which lets the registry shut the manager down.
  static Corvanta::Using::ModuleUse use{kModuleName, ShutdownManager, kUses, 1};
  static std::once_flag once;
  std::call_once(once, [] { g_manager.store(new StackManager); });
  return g_manager.load();
}

const IOLayer* Push(const IOLayer* lower, const LayerDefinition& definition) {
  auto* layer = new IOLayer;
  layer->lower = lower;
  // Masks accumulate upwards: flag word 0x1 ends with 0x8001 at the top, since the offset layer
  // adds 0x8000.
  layer->mask = definition.mask | (lower ? lower->mask : 0);
  for (uint32_t i = 0; i < kOperationCount; ++i) {
    if (definition.operations[i] != nullptr) {
      layer->operations[i] = definition.operations[i];
      layer->owners[i] = layer;
    } else if (lower != nullptr) {
      layer->operations[i] = lower->operations[i];
      // The owner is copied, not set to lower: an operation run with a record above its own would
      // pass down into itself and run twice. A slot stays null when no layer so far handles it.
      layer->owners[i] = lower->owners[i];
    }
  }
  return layer;
}

// Push order is dispatch order reversed: the last layer pushed sees a request first. Only one
// storage layer is chosen, with archive before memory before operating-system file.
const IOLayer* Compose(uint32_t flags) {
  const IOLayer* top = Push(nullptr, kBaseLayer);
  if (flags & IOSTACK_ARCHIVE_FILE)
    top = Push(top, kArchiveFileLayer);
  else if (flags & IOSTACK_MEMORY)
    top = Push(top, kMemoryLayer);
  else if (flags & IOSTACK_OS_FILE)
    top = Push(top, kOsFileLayer);
  if ((flags & IOSTACK_BACKUP_OVERLAY) && (flags & IOSTACK_OS_FILE)) top = Push(top, kBackupOverlayLayer);
  if (!(flags & IOSTACK_NO_OFFSET)) top = Push(top, kOffsetLayer);
  if (flags & IOSTACK_DELTA) top = Push(top, kDeltaLayer);
  if (flags & IOSTACK_ATTRIBUTES) top = Push(top, kAttributesLayer);
  if (flags & IOSTACK_HOOK) top = Push(top, kHookLayer);
  if (flags & IOSTACK_WRITE_VERIFY) {
    top = Push(top, kWriteVerifyLayer);
    top = Push(top, kAlignUnitLayer);
  }
  if (flags & IOSTACK_METADATA) top = Push(top, kMetadataLayer);
  if (flags & IOSTACK_MD5_BLOCKS) top = Push(top, kMD5BlockLayer);
  if (flags & IOSTACK_LOCKED) top = Push(top, kLockLayer);
  return top;
}

const IOLayer* Find(const StackManager* manager, uint32_t flags) {
  // The acquire load pairs with the release store in GetIOStack, so a visible entry is fully
  // built. Words are compared whole, so 0x1 and 0x81 get separate stacks although Compose ignores
  // 0x80.
  for (const CachedStack* e = manager->head.load(std::memory_order_acquire); e; e = e->next)
    if (e->flags == flags) return e->top;
  return nullptr;
}

}  // namespace

const IOLayer* ComposeLayers(const LayerDefinition* const* definitions, size_t count) {
  const IOLayer* top = nullptr;
  for (size_t i = 0; i < count; ++i) top = Push(top, *definitions[i]);
  return top;
}

void FreeComposedLayers(const IOLayer* top) { FreeStack(top); }

const IOLayer* GetIOStack(uint32_t flags) {
  StackManager* manager = GetManager();
  if (manager == nullptr) return nullptr;
  if (const IOLayer* found = Find(manager, flags)) return found;
  // Composed before the mutex is taken, so two threads may both build; the second Find under the
  // lock keeps one result.
  const IOLayer* built = Compose(flags);
  if (built == nullptr) return nullptr;
  std::lock_guard<Corvanta::Lock::Mutex> hold(manager->mutex);
  if (const IOLayer* found = Find(manager, flags)) {
    FreeStack(built);  // another thread added the same flag word first
    return found;
  }
  auto* entry = new CachedStack{flags, built, manager->head.load()};
  manager->head.store(entry, std::memory_order_release);
  return built;
}

bool SendRequest(FileStream* stream, IORequest* request) {
  if (stream == nullptr || stream->layers == nullptr || !IsValidCode(request->code)) return false;
  request->stream = stream;
  const IOLayer* top = stream->layers;
  // For example, IO_READ is 16, giving slot (16 - 8) / 4 = 2.
  const uint32_t slot = SlotOf(request->code);
  IOOperation operation = top->operations[slot];
  return operation != nullptr && operation(top->owners[slot], request);
}

// Starts at the record below the caller's own, whose table may lead several layers further down.
// The stream set by SendRequest stays in the request.
bool PassDown(const IOLayer* layer, IORequest* request) {
  const IOLayer* lower = layer->lower;
  if (lower == nullptr || !IsValidCode(request->code)) return false;
  const uint32_t slot = SlotOf(request->code);
  IOOperation operation = lower->operations[slot];
  return operation != nullptr && operation(lower->owners[slot], request);
}

}  // namespace System_Ulvik
