#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/file/CurrentStack.h"
#include "base/file/File.h"
#include "base/file/Handle.h"
#include "base/file/Layer.h"

namespace streaming_testing {

// A layer over the local stack that fails flushes or writes on demand and
// records the order of the writes and flushes it passes down: the disk error
// a test cannot make the real disk produce.
struct FaultLayer {
  std::atomic<bool> failFlush{false};
  std::atomic<int64_t> failWritesFrom{-1};  // writes at or beyond this offset fail
  // Lock files: the next one opened is deleted right after its open, as
  // when its holder lets go between another opener's open and its lock.
  std::atomic<bool> deleteNextLockAfterOpen{false};
  std::atomic<bool> logLockFiles{false};  // also log "open", "close" and "delete" of lock files
  std::mutex mutex;
  std::vector<std::string> log;  // "write <offset> <count>", "flush"
  Corvanta::File::Layer* stack = nullptr;

  static FaultLayer*& Current() {
    static FaultLayer* current = nullptr;
    return current;
  }

  FaultLayer() {
    Corvanta::File::GetPathType("/");  // installs the default stack beneath
    Current() = this;
    Corvanta::File::Layer* local = Corvanta::File::AcquireLocalStack();
    stack = Corvanta::File::Layer::Create(Table(), local);  // holds one reference
    Corvanta::File::Layer::Release(local);
  }
  ~FaultLayer() {
    Corvanta::File::Layer::Release(stack);
    Current() = nullptr;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> guard(mutex);
    return log;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> guard(mutex);
    log.clear();
  }

 private:
  static bool IsLockPath(const char* path) {
    const std::string text = path ? path : "";
    return text.size() >= 5 && text.compare(text.size() - 5, 5, ".lock") == 0;
  }
  void LogLock(const char* what, const char* path) {
    if (!logLockFiles || !IsLockPath(path)) return;
    std::lock_guard<std::mutex> guard(mutex);
    log.push_back(what);
  }
  static bool Open(Corvanta::File::Layer* self, Corvanta::File::Request& request) {
    FaultLayer* fault = Current();
    if (!Corvanta::File::Dispatch(self->lower, request)) return false;
    fault->LogLock("open", request.path);
    if (IsLockPath(request.path) && fault->deleteNextLockAfterOpen.exchange(false)) ::unlink(request.path);
    return true;
  }
  static bool Close(Corvanta::File::Layer* self, Corvanta::File::Request& request) {
    Current()->LogLock("close", request.handle ? request.handle->path : nullptr);
    return Corvanta::File::Dispatch(self->lower, request);
  }
  static bool Delete(Corvanta::File::Layer* self, Corvanta::File::Request& request) {
    Current()->LogLock("delete", request.path);
    return Corvanta::File::Dispatch(self->lower, request);
  }
  static bool Flush(Corvanta::File::Layer* self, Corvanta::File::Request& request) {
    FaultLayer* fault = Current();
    if (fault->failFlush) return false;
    {
      std::lock_guard<std::mutex> guard(fault->mutex);
      fault->log.push_back("flush");
    }
    return Corvanta::File::Dispatch(self->lower, request);
  }
  static bool WriteAt(Corvanta::File::Layer* self, Corvanta::File::Request& request) {
    FaultLayer* fault = Current();
    const int64_t from = fault->failWritesFrom;
    if (from >= 0 && request.value + request.count > from) return false;
    {
      std::lock_guard<std::mutex> guard(fault->mutex);
      fault->log.push_back("write " + std::to_string(request.value) + " " + std::to_string(request.count));
    }
    return Corvanta::File::Dispatch(self->lower, request);
  }
  static const Corvanta::File::OperationTable* Table() {
    static const Corvanta::File::OperationTable table = [] {
      Corvanta::File::OperationTable t{};
      t.slots[Corvanta::File::SlotOf(Corvanta::File::OP_FLUSH)] = Flush;
      t.slots[Corvanta::File::SlotOf(Corvanta::File::OP_WRITE_AT)] = WriteAt;
      t.slots[Corvanta::File::SlotOf(Corvanta::File::OP_OPEN)] = Open;
      t.slots[Corvanta::File::SlotOf(Corvanta::File::OP_CLOSE)] = Close;
      t.slots[Corvanta::File::SlotOf(Corvanta::File::OP_DELETE)] = Delete;
      return t;
    }();
    return &table;
  }
};

}  // namespace streaming_testing
