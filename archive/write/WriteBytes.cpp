/*
 * Turns writes that may end short into all-or-nothing results, once for a raw file handle and once
 * for a stream.
 */
#include "archive/write/WriteBytes.h"

#include "archive/io/FileStream.h"
#include "archive/io/WriteStep.h"
#include "base/file/File.h"

bool WriteFileBytes(Corvanta::File::Handle* file, const void* buffer, uint64_t offset, uint32_t count) {
  if (count == 0) return true;
  // The file API counts in signed 32 bits.
  if (file == nullptr || count > INT32_MAX || offset > INT64_MAX) return false;
  // `done` carries the wanted count in and the written count back, so 2 bytes out of 3 give false
  // even when the call itself succeeds.
  int32_t done = static_cast<int32_t>(count);
  System_Ulvik::NoteWriteStep("write");
  return Corvanta::File::WriteAt(file, buffer, static_cast<int64_t>(offset), &done, 0) &&
         done == static_cast<int32_t>(count);
}

bool WriteStreamBytes(System_Ulvik::FileStream* stream, const void* buffer, uint64_t offset, uint32_t count) {
  if (count == 0) return true;
  if (stream == nullptr) return false;
  uint32_t done = count;
  return stream->Write(buffer, offset, &done) && done == count;
}
