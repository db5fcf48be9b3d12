#pragma once

#include <cstdint>

#include "base/file/Layer.h"
#include "base/file/Request.h"

namespace Corvanta::Storage {
class StorageEntry;
}

// The file layer that makes a streamed file of the manifest look present and
// complete: opens it over its partial file and reads missing chunks from the
// servers. Every other request goes to the layer below unchanged.
namespace FileStack_Streaming {

// Bit of an open request's mode that asks for the split partial-file form.
constexpr int32_t kSplitPartialFileMode = 0x8000;

bool StreamingOpen(Corvanta::File::Layer* self, Corvanta::File::Request& request);
bool StreamingClose(Corvanta::File::Layer* self, Corvanta::File::Request& request);
bool StreamingRead(Corvanta::File::Layer* self, Corvanta::File::Request& request);
bool StreamingReadAt(Corvanta::File::Layer* self, Corvanta::File::Request& request);
bool StreamingWriteAt(Corvanta::File::Layer* self, Corvanta::File::Request& request);
bool StreamingPathType(Corvanta::File::Layer* self, Corvanta::File::Request& request);
bool StreamingFileInfo(Corvanta::File::Layer* self, Corvanta::File::Request& request);
bool StreamingListDirectory(Corvanta::File::Layer* self, Corvanta::File::Request& request);
bool StreamingDelete(Corvanta::File::Layer* self, Corvanta::File::Request& request);
bool StreamingFlush(Corvanta::File::Layer* self, Corvanta::File::Request& request);
bool StreamingShutdown(Corvanta::File::Layer* self, Corvanta::File::Request& request);

const Corvanta::File::OperationTable* StreamingTable();
// Puts the layer on top of the current stack.
void PushLayer();
// When the layer is the top of the current stack, the layer below becomes the top.
bool RemoveLayer();
// RemoveLayer, then a temporary copy of the layer receives the shut-down request.
bool PopLayer();

// The read engine: serves [offset, offset + amount) from the partial file and
// the servers; the amount is cut at the file's end.
bool FetchData(Corvanta::Storage::StorageEntry* entry, uint64_t offset, uint64_t* amount, void* buffer);

}  // namespace FileStack_Streaming

namespace Corvanta::Streaming {

// Whether streaming runs and the path names a streamed file of the manifest.
bool IsStreamedPath(const char* path);
// When set, a close flushes the handle first.
void SetFlushOnClose(bool flush);

}  // namespace Corvanta::Streaming
