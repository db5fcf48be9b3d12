// A read-only archive file seen through the write-cache backup beside it:
// while a change is at work or was cut short, the file's header and tail
// are the writer's, and the backup holds them as they were. Reads of those
// ranges come from the backup and the file ends where it ended, so a reader
// finds the archive as it was before the change, and neither file is
// written. Offsets here are those of the file (below the offset layer).
#include <algorithm>
#include <cstring>

#include "archive/io/FileStream.h"
#include "archive/io/IOLayer.h"
#include "archive/write/WriteCacheBackup.h"

namespace System_Ulvik {
namespace {

uint64_t OldEnd(const WriteCacheBackupImage* image) { return image->tailPosition + image->tailLength; }

bool OverlayOpen(const IOLayer* layer, IORequest* request) {
  if (!PassDown(layer, request)) return false;
  FileStream* stream = request->stream;
  auto* image = new WriteCacheBackupImage;
  if (stream->name == nullptr || !LoadWriteCacheBackup(stream->name, stream->entry.fileSize, image)) {
    delete image;
    return true;
  }
  stream->backupOverlay = image;
  stream->entry.storedSize = stream->entry.fileSize = OldEnd(image);
  return true;
}

bool OverlayClose(const IOLayer* layer, IORequest* request) {
  delete request->stream->backupOverlay;
  request->stream->backupOverlay = nullptr;
  return PassDown(layer, request);
}

// Lays the part of a copy (of the file from `start` on) that falls into
// the buffer holding the file's bytes from `offset` on.
void Lay(uint8_t* buffer, uint64_t offset, uint64_t count, const uint8_t* copy, uint64_t start, uint64_t length) {
  const uint64_t from = std::max(offset, start), to = std::min(offset + count, start + length);
  if (from < to) std::memcpy(buffer + (from - offset), copy + (from - start), to - from);
}

bool OverlayRead(const IOLayer* layer, IORequest* request) {
  const WriteCacheBackupImage* image = request->stream->backupOverlay;
  if (image == nullptr) return PassDown(layer, request);
  const uint64_t end = OldEnd(image), offset = request->offset;
  uint64_t count = offset < end ? std::min<uint64_t>(request->count, end - offset) : 0;
  if (offset < image->tailPosition) {
    IORequest below = *request;
    const uint64_t before = std::min(count, image->tailPosition - offset);
    below.count = static_cast<uint32_t>(before);
    if (!PassDown(layer, &below)) return false;
    // A file that ends before the old tail gives only what it has.
    if (below.count < before) count = below.count;
  }
  auto* buffer = static_cast<uint8_t*>(request->buffer);
  Lay(buffer, offset, count, image->Header(), image->headerPosition, image->headerLength);
  Lay(buffer, offset, count, image->Tail(), image->tailPosition, image->tailLength);
  request->count = static_cast<uint32_t>(count);
  return true;
}

bool OverlaySize(const IOLayer* layer, IORequest* request) {
  const WriteCacheBackupImage* image = request->stream->backupOverlay;
  if (image == nullptr) return PassDown(layer, request);
  request->offset = OldEnd(image);
  return true;
}

bool OverlayReopen(const IOLayer* layer, IORequest* request) {
  if (!PassDown(layer, request)) return false;
  FileStream* stream = request->stream;
  if (stream->backupOverlay != nullptr)
    stream->entry.storedSize = stream->entry.fileSize = OldEnd(stream->backupOverlay);
  return true;
}

// The file below is the writer's: nothing goes into it through the old view.
bool OverlayRefuse(const IOLayer* layer, IORequest* request) {
  return request->stream->backupOverlay == nullptr && PassDown(layer, request);
}

}  // namespace

const LayerDefinition kBackupOverlayLayer = {IOSTACK_BACKUP_OVERLAY,
                                             {OverlayOpen, OverlayClose, OverlayRead, OverlayRefuse, nullptr,
                                              OverlaySize, OverlayRefuse, nullptr, OverlayReopen, nullptr, nullptr}};

}  // namespace System_Ulvik
