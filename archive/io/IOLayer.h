#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/io/IORequest.h"

namespace System_Ulvik {

struct IOLayer;

// A layer's handling of one operation; `layer` is the record of the layer
// that implements it, so a pass-down goes to the record below it.
using IOOperation = bool (*)(const IOLayer* layer, IORequest* request);

// One layer's record in a composed stack. Each operation column names the
// nearest layer at or below this record that implements it, so dispatch is
// one indirect call per layer that really handles the operation.
struct IOLayer {
  uint32_t mask = 0;  // in the top record: the OR of every layer's mask
  const IOLayer* lower = nullptr;
  IOOperation operations[kOperationCount] = {};
  const IOLayer* owners[kOperationCount] = {};
};

// What one layer kind contributes: its mask and the operations it handles.
struct LayerDefinition {
  uint32_t mask;
  IOOperation operations[kOperationCount];
};

// Stack flags of GetIOStack.
enum IOStackFlags : uint32_t {
  IOSTACK_OS_FILE = 0x1,
  IOSTACK_ARCHIVE_FILE = 0x2,
  IOSTACK_MEMORY = 0x4,
  IOSTACK_ATTRIBUTES = 0x8,
  IOSTACK_LOCKED = 0x10,
  IOSTACK_HOOK = 0x40,
  IOSTACK_WRITE_VERIFY = 0x100,
  IOSTACK_METADATA = 0x200,
  IOSTACK_DELTA = 0x400,
  IOSTACK_BACKUP_OVERLAY = 0x800,  // a read-only file seen through its write-cache backup
  IOSTACK_MD5_BLOCKS = 0x4000,
  IOSTACK_NO_OFFSET = 0x8000,
};

// The composed stack of a flag word: built on first request and kept for the
// life of the process; null when a layer the flags name is not available.
const IOLayer* GetIOStack(uint32_t flags);

// Runs the request on the stream's stack from the top.
bool SendRequest(FileStream* stream, IORequest* request);
// Passes a request to the layers below `layer`; fails at the bottom.
bool PassDown(const IOLayer* layer, IORequest* request);

// Layer kinds (each defined beside its operations).
extern const LayerDefinition kBaseLayer;
extern const LayerDefinition kOsFileLayer;
extern const LayerDefinition kMemoryLayer;
extern const LayerDefinition kOffsetLayer;
extern const LayerDefinition kLockLayer;
extern const LayerDefinition kHookLayer;
extern const LayerDefinition kArchiveFileLayer;
extern const LayerDefinition kMD5BlockLayer;
extern const LayerDefinition kWriteVerifyLayer;
extern const LayerDefinition kAlignUnitLayer;
extern const LayerDefinition kDeltaLayer;
extern const LayerDefinition kAttributesLayer;
extern const LayerDefinition kMetadataLayer;
extern const LayerDefinition kBackupOverlayLayer;

// A stack of the given layers, bottom first, outside the cache (for tests
// that need one layer alone); free it with FreeComposedLayers.
const IOLayer* ComposeLayers(const LayerDefinition* const* definitions, size_t count);
void FreeComposedLayers(const IOLayer* top);

}  // namespace System_Ulvik
