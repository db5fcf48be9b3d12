// The layers every stack is built from: the base, the offset shift, the
// stream lock and the empty hook.
#include <cstdlib>

#include "archive/io/FileStream.h"
#include "archive/io/IOLayer.h"
#include "base/lock/Mutex.h"

namespace System_Ulvik {
namespace {

// A request that reaches the base was answered by no layer above, so it fails.
bool Fail(const IOLayer*, IORequest*) { return false; }
// Leaves offset and count as they came, so with no handler involved the span is the one asked for.
bool KeepSpan(const IOLayer*, IORequest*) { return true; }

// With a shift of 512, offset 100 goes down as 612. It is not put back, so a layer above that
// needs its offset must save it first.
bool ShiftOffset(const IOLayer* layer, IORequest* request) {
  request->offset += request->stream->dataShift;
  return PassDown(layer, request);
}

bool ShiftedSize(const IOLayer* layer, IORequest* request) {
  if (!PassDown(layer, request)) return false;
  // The reverse of the shift: a file of 4608 bytes shows as 4096.
  request->offset -= request->stream->dataShift;
  return true;
}

// The mutex comes last, so the open itself runs unlocked.
bool LockedOpen(const IOLayer* layer, IORequest* request) {
  if (!PassDown(layer, request)) return false;
  auto* mutex = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  if (mutex == nullptr || Corvanta::Lock::InitMutex(mutex) != 0) {
    std::free(mutex);
    return false;
  }
  request->stream->lock = mutex;
  return true;
}

// Closing takes no lock: no other thread may still be using the stream.
bool LockedClose(const IOLayer* layer, IORequest* request) {
  const bool result = PassDown(layer, request);
  if (pthread_mutex_t* mutex = request->stream->lock) {
    Corvanta::Lock::DestroyMutex(mutex);
    std::free(mutex);
    request->stream->lock = nullptr;
  }
  return result;
}

// Held across all the layers below, so one request's position and transfer are not mixed with
// another's.
bool Locked(const IOLayer* layer, IORequest* request) {
  pthread_mutex_t* mutex = request->stream->lock;
  if (mutex == nullptr) return PassDown(layer, request);
  Corvanta::Lock::Lock(mutex);
  const bool result = PassDown(layer, request);
  Corvanta::Lock::Unlock(mutex);
  return result;
}

}  // namespace

const LayerDefinition kBaseLayer = {0, {Fail, Fail, Fail, Fail, Fail, Fail, Fail, Fail, Fail, Fail, KeepSpan}};

const LayerDefinition kOffsetLayer = {IOSTACK_NO_OFFSET,
                                      {nullptr, nullptr, ShiftOffset, ShiftOffset, nullptr, ShiftedSize, ShiftOffset,
                                       nullptr, nullptr, nullptr, nullptr}};

const LayerDefinition kLockLayer = {
    IOSTACK_LOCKED, {LockedOpen, LockedClose, Locked, Locked, Locked, Locked, Locked, Locked, Locked, Locked, nullptr}};

const LayerDefinition kHookLayer = {0, {}};

}  // namespace System_Ulvik
