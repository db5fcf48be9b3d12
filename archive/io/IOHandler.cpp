/*
 * Serves reads and writes of one archived file by shifting its offsets into a counted base stream.
 * The owner stream enters through its readEntry pointer, which leads to the handler's virtual read
 * methods. The base class passes bytes through unchanged, while UlvikReadHandler adds a raw read
 * step and an error fallback. Transfers that come up short count as failures.
 */
#include "archive/io/IOHandler.h"

#include <algorithm>

#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/io/FileStream.h"
#include "archive/io/UvkErrorHandler.h"
#include "base/streaming/locality/ArchiveLocality.h"

namespace System_Ulvik {

// Only the base is counted; the owner is held as a bare pointer and must outlive the handler's use
// of it.
IOHandler::IOHandler(FileStream* owner, FileStream* base, uint64_t baseOffset)
    : owner_(owner), base_(base), baseOffset_(baseOffset) {
  if (base_ != nullptr) base_->AddRef();
  owner_->readEntry = CallReadData;
}

IOHandler::~IOHandler() {
  if (base_ != nullptr) base_->Release();
}

void IOHandler::ReplaceBase(FileStream* base) {
  // The new base is counted before the old one is released, so passing the current base again
  // cannot free it in between.
  if (base != nullptr) base->AddRef();
  if (base_ != nullptr) base_->Release();
  base_ = base;
}

void IOHandler::Rebase(FileStream* base, uint64_t baseOffset) {
  ReplaceBase(base);
  baseOffset_ = baseOffset;
}

bool IOHandler::CallReadData(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count) {
  // readEntry is a plain function pointer, so this static step makes the virtual call that reaches
  // a subclass's override.
  return handler->ReadData(buffer, offset, count);
}

bool IOHandler::CallInitializeAndRead(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count) {
  return handler->InitializeAndRead(buffer, offset, count);
}

bool IOHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
  if (base_ == nullptr) return false;
  const uint32_t wanted = *count;
  return base_->Read(buffer, baseOffset_ + offset, count) && *count == wanted;
}

bool IOHandler::InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) {
  // Switched before the read, so later reads go straight to ReadData even if this one fails.
  owner_->readEntry = CallReadData;
  return ReadData(buffer, offset, count);
}

bool IOHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool) {
  const uint64_t size = owner_->entry.fileSize;
  // With a size of 100, offset 90 and count 20 give count 10; offset 120 becomes 100 with count 0.
  // Subtracting from the size avoids overflow in offset + count.
  if (*offset > size) *offset = size;
  if (*count > size - *offset) *count = static_cast<uint32_t>(size - *offset);
  return true;
}

bool IOHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  if (base_ == nullptr) return false;
  uint32_t done = count;
  return base_->Write(buffer, baseOffset_ + offset, &done) && done == count;
}

uint32_t IOHandler::ClampReadAmount(uint32_t count, const FileStream* stream, uint64_t offset) {
  const uint64_t size = stream->entry.fileSize;
  return offset >= size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, size - offset));
}

// The disk stream counts from the archive header.
void IOHandler::ResetBaseOffset() {
  // An entry at 1536 in an archive whose header is at 512 gets base offset 1024.
  baseOffset_ = owner_->entry.dataPosition - (owner_->archive ? owner_->archive->headerOffset : 0);
}

uint32_t UlvikReadHandler::ClampReadAmount(uint32_t count, const FileStream* stream, uint64_t offset) {
  // Limits by stored size, not content size, as this handler's offsets count stored bytes.
  const uint64_t size = stream->entry.storedSize;
  return offset >= size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, size - offset));
}

bool UlvikReadHandler::PerformRead(void* buffer, uint64_t offset, uint32_t count) {
  if (base_ == nullptr) return false;
  // A local count keeps the caller's *count intact for the error path in ReadData.
  uint32_t done = count;
  return base_->Read(buffer, baseOffset_ + offset, &done) && done == count;
}

bool UlvikReadHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
  if (PerformRead(buffer, offset, *count)) return true;
  Corvanta::Ulvik::PushErrorText(SFILE_ERROR_FILE_IO_ERROR, "%s - PerformRead error %lld %d", "ReadData",
                                 static_cast<long long>(offset), static_cast<int>(*count));
  // A failed read of a streamed file stays failed; otherwise the error handler, if set, decides
  // the result.
  const bool streamed = base_ != nullptr && Corvanta::Streaming::IsStreamedFile(base_->osFile);
  return !streamed && owner_->errorHandler != nullptr &&
         owner_->errorHandler->HandleNonStreamableFileError(owner_, buffer, offset, *count);
}

}  // namespace System_Ulvik
