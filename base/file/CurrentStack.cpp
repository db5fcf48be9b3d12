/*
 * Keeps the process-wide stack of file layers in one cell, created on first use and guarded by one
 * lock. A new cell holds a placeholder whose slots all lead to InstallDefaultStack, so the first
 * request builds the default stack and then runs on it. Requests are dispatched on a counted
 * reference with the lock released, because a dispatch may itself come back here and take the
 * lock. Shutdown sends its request through the stack, then drops the cell.
 */
#include "base/file/CurrentStack.h"

#include <atomic>
#include <mutex>

#include "base/lock/Mutex.h"
#include "base/module/Using.h"

#include "base/file/PosixLayer.h"

namespace Corvanta::File {

struct StackCell {
  Layer* top = nullptr;
};

namespace {

// Never destroyed: the module's shutdown may run late in process exit.
Lock::Mutex& CellLock() {
  static Lock::Mutex* lock = new Lock::Mutex;
  return *lock;
}

// Guarded by CellLock; null before first use and again after shutdown.
StackCell* g_cell = nullptr;
std::atomic<const OperationTable*> g_streamedTable{nullptr};

// The caller must hold CellLock.
StackCell& CellLocked() {
  if (g_cell == nullptr) {
    g_cell = new StackCell;
    g_cell->top = Layer::Create(PlaceholderTable(), nullptr);
  }
  return *g_cell;
}

bool FailQuietly(Layer*, Request&) { return false; }
bool Succeed(Layer*, Request&) { return true; }

constexpr OperationTable MakePlaceholderTable() {
  OperationTable table{};
  for (auto& slot : table.slots) slot = InstallDefaultStack;
  return table;
}

constexpr OperationTable MakeBaseTable() {
  OperationTable table{};
  for (auto& slot : table.slots) slot = FailQuietly;
  // A shutdown request that reaches the bottom of the stack counts as done.
  table.slots[SlotOf(OP_SHUTDOWN)] = Succeed;
  return table;
}

constexpr OperationTable kPlaceholderTable = MakePlaceholderTable();
constexpr OperationTable kBaseTable = MakeBaseTable();

// The registry runs the shutdown when the module's last user lets go at exit;
// the start-up uses of the module are taken with the base library's others.
[[maybe_unused]] const bool g_shutdownRegistered = Using::SetShutdown("Corvanta::File", ShutdownFileModule);

}  // namespace

const OperationTable* PlaceholderTable() { return &kPlaceholderTable; }
const OperationTable* BaseTable() { return &kBaseTable; }

StackCell& GetCurrentStack() {
  std::lock_guard<Lock::Mutex> guard(CellLock());
  return CellLocked();
}

Layer* AcquireStack() {
  std::lock_guard<Lock::Mutex> guard(CellLock());
  Layer* top = CellLocked().top;
  Layer::AddReference(top);
  return top;
}

// With a streamed layer over POSIX over base, this returns the POSIX layer. The reference is taken
// before the lock is dropped, so the layer cannot be released in between.
Layer* AcquireLocalStack() {
  std::lock_guard<Lock::Mutex> guard(CellLock());
  Layer* top = CellLocked().top;
  const OperationTable* streamed = g_streamedTable.load(std::memory_order_acquire);
  if (streamed) {
    for (Layer* layer = top; layer; layer = layer->lower) {
      if (layer->source == streamed) {
        Layer::AddReference(layer->lower);
        return layer->lower;
      }
    }
  }
  Layer::AddReference(top);
  return top;
}

void SetStreamedFileTable(const OperationTable* table) { g_streamedTable.store(table, std::memory_order_release); }

void PushCurrentLayer(const OperationTable* table) {
  std::lock_guard<Lock::Mutex> guard(CellLock());
  PushLayer(CellLocked().top, table);
}

Layer* FindLayerInCurrentStack(const OperationTable* table) {
  std::lock_guard<Lock::Mutex> guard(CellLock());
  return FindLayer(CellLocked().top, table);
}

void ReplaceTable(const OperationTable* from, const OperationTable* to) {
  std::lock_guard<Lock::Mutex> guard(CellLock());
  for (Layer* layer = CellLocked().top; layer; layer = layer->lower) {
    // Slots are compared one by one, so a slot that was given some other function keeps it.
    for (int slot = 0; slot < kSlotCount; ++slot)
      if (layer->slots[slot] == from->slots[slot]) layer->slots[slot] = to->slots[slot];
    if (layer->source == from) layer->source = to;
  }
}

void SwapStack(Layer*& stack) {
  std::lock_guard<Lock::Mutex> guard(CellLock());
  StackCell& cell = CellLocked();
  Layer* incoming = stack ? stack : Layer::Create(PlaceholderTable(), nullptr);
  // The cell's own reference comes first; releasing the caller's before that could free the
  // incoming stack. A fresh placeholder needs none, as the cell takes over the one it was created
  // with.
  if (stack) Layer::AddReference(incoming);
  Layer* previous = cell.top;
  cell.top = incoming;
  // The caller's reference on `stack` now travels back as the previous stack.
  Layer::Release(stack);
  stack = previous;
}

bool InstallDefaultStack(Layer*, Request& request) {
  Layer* stack;
  {
    std::lock_guard<Lock::Mutex> guard(CellLock());
    StackCell& cell = CellLocked();
    // Another thread may have installed the stack since this request
    // started; only a stack still resting on the placeholder is replaced.
    if (Layer* placeholder = FindLayer(cell.top, PlaceholderTable())) {
      Layer::Release(placeholder);
      Layer* fresh = Layer::Create(BaseTable(), nullptr);
      PushLayer(fresh, PosixLayerTable());
      Layer* old = cell.top;
      cell.top = fresh;
      // Only the cell's reference goes; a thread that acquired the old stack earlier still holds
      // its own.
      Layer::Release(old);
    }
    stack = cell.top;
    Layer::AddReference(stack);
  }
  bool ok = Dispatch(stack, request);
  Layer::Release(stack);
  return ok;
}

// On a stack never used, the dispatch first installs the default stack and then shuts that down.
// The lock is taken only afterwards, since InstallDefaultStack needs it.
void ShutdownFileModule() {
  Layer* stack = AcquireStack();
  Request request;
  request.op = OP_SHUTDOWN;
  Dispatch(stack, request);
  Layer::Release(stack);

  std::lock_guard<Lock::Mutex> guard(CellLock());
  if (g_cell) {
    Layer::Release(g_cell->top);
    delete g_cell;
    g_cell = nullptr;
  }
}

}  // namespace Corvanta::File
