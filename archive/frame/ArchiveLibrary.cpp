/*
 * Creates the one library state of the process on first use and registers the module whose
 * Teardown frees parts of it. Build fills the record before g_built is set, so a thread that sees
 * the flag also sees a complete state.
 */
#include "archive/frame/ArchiveLibrary.h"

#include <atomic>
#include <thread>

#include "base/module/Using.h"
#include "base/string/BundlePath.h"
#include "base/thread/WorkerCache.h"

namespace {

std::atomic<bool> g_built{false};
std::atomic<uint32_t> g_builders{0};
ArchiveLibraryState* g_state = nullptr;

// Only the worker cache and the settings mutex are freed. The record and g_built stay, so a later
// GetLibraryState returns the same state with both pointers null.
void Teardown() {
  ArchiveLibraryState* state = g_state;
  if (state == nullptr || !g_built.load()) return;
  delete state->workerCache;
  state->workerCache = nullptr;
  delete state->settingsMutex;
  state->settingsMutex = nullptr;
}

void Build() {
  auto* state = new ArchiveLibraryState;
  if (!Corvanta::System::GetApplicationDirectory(state->settings.basePath, sizeof state->settings.basePath))
    state->settings.basePath[0] = 0;
  state->settingsMutex = new Corvanta::Lock::Mutex;
  state->workerCache = new Corvanta::WorkerCache;
  g_state = state;
  g_built.store(true, std::memory_order_release);
}

// The module registration of the archive library, taken when the program
// starts and dropped at exit.
const char* const kUlvikUses[] = {"Corvanta::Memory", "Corvanta::File", "Corvanta::ThreadLocalStorage",
                                  "System_Ulvik::IOStackManager"};

struct UlvikModule {
  UlvikModule() { Corvanta::Using::AddDependency("Corvanta::ThreadLocalStorage", "Corvanta::Memory"); }
  Corvanta::Using::ModuleUse use{"Corvanta::Ulvik", Teardown, kUlvikUses, std::size(kUlvikUses)};
};

UlvikModule g_ulvikModule;

}  // namespace

ArchiveLibraryState* GetLibraryState() {
  if (g_built.load(std::memory_order_acquire)) return g_state;
  // Only the first caller draws 0 and builds; later ones wait for the flag. Build must therefore
  // not call GetLibraryState, or its thread would wait for itself.
  if (g_builders.fetch_add(1) == 0) {
    Build();
  } else {
    while (!g_built.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return g_state;
}
