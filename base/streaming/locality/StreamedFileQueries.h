#pragma once

#include <cstdint>

namespace Corvanta::File {
struct Handle;
}

// Locality questions about streamed files by path or by open stream.
namespace Corvanta::Streaming {

// False for a null path, while streaming is off, or for a path the manifest
// does not stream; else the item's size.
bool GetStreamedFileSize(const char* path, int64_t* size);
// 1 (local) while streaming is off, for an empty range and for a path
// storage has no entry for; -1 for a null path; else the partial file's test.
int IsPathRangeLocal(const char* path, uint64_t offset, uint64_t amount);
// -1 without an entry; else the entry's local bytes (0 without a partial file).
int64_t GetStreamLocalSize(const Corvanta::File::Handle* stream);
// Local bytes of the range; the length itself for a null path or an unknown one.
uint64_t GetPathRangeLocalAmount(const char* path, uint64_t offset, uint64_t length);
// -1 without an entry; else the local bytes of the range.
int64_t GetStreamRangeLocalAmount(const Corvanta::File::Handle* stream, uint64_t offset, uint64_t length);
// Clears the range's chunks so that they are fetched again.
bool MarkPathRangeRemote(const char* path, uint64_t offset, uint64_t length);
// The file opens for reading and ends in a partial-file trailer.
bool IsPartialFile(const char* path);
// Makes an existing local partial file a streamed file of the manifest.
bool RegisterPartialFile(const char* path, uint32_t* chunkSize, uint64_t* size, int32_t* tag);

}  // namespace Corvanta::Streaming
