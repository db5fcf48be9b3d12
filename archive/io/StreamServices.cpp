/*
 * Thin entry points that turn calls on archive file handles into requests to the stream's layers,
 * ask whether streaming has started, and wrap memory buffers as files.
 */
#include "archive/io/StreamServices.h"

#include "base/streaming/locality/ArchiveLocality.h"

bool SFileGetPhysicalAddressSpan(ArchiveFileHandle* file, uint64_t* offset, uint32_t* count, bool localOnly) {
  if (file == nullptr || file->stream == nullptr || file->stream->layers == nullptr) return false;
  System_Ulvik::IORequest request;
  request.code = System_Ulvik::IO_GET_PHYSICAL_ADDRESS_SPAN;
  request.offset = *offset;
  request.count = *count;
  request.openFlags = localOnly ? 1 : 0;
  // The layers answer into this local request, so a failure leaves the caller's values alone.
  if (!System_Ulvik::SendRequest(file->stream, &request)) return false;
  *offset = request.offset;
  *count = request.count;
  return true;
}

bool SFileIsStreamingEnabled() { return Corvanta::Streaming::IsStreamingStarted(); }

namespace System_Ulvik {

ArchiveFileHandle* OpenMemoryStream(MemoryBuffer* buffer) {
  FileStream* stream = FileStream::Open(IOSTACK_MEMORY, "memory", 0, buffer);
  return stream ? new ArchiveFileHandle{stream} : nullptr;
}

}  // namespace System_Ulvik
