/*
 * Reads an archive's "(listfile)" either as raw text or parsed into a ListfileObject. Both ways go
 * through ReadOpenListfile, which opens the file, hands it to a callback and closes it whether or
 * not the callback succeeds. A read that returns fewer bytes than the file's size counts as a
 * failure.
 */
#include "archive/lookup/ListfileRead.h"

#include <cstdio>
#include <new>

#include "archive/format/OpenArchive.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/listfile/Listfile.h"
#include "archive/lookup/FileLookup.h"
#include "archive/lookup/FileRead.h"
#include "archive/lookup/OpenByName.h"

namespace {

// Calls `read` with the archive's open listfile and its size; false when there
// is none, when it is too large to read in one call, or when `read` fails.
template <typename Read>
bool ReadOpenListfile(uint64_t archiveHandle, Read read) {
  ArchiveFileHandle* file = nullptr;
  if (OpenFileByName(archiveHandle, "(listfile)", nullptr, kLookupAnyArchiveState, &file, nullptr, kAnyStoredSize,
                     nullptr) == 0)
    return false;
  const uint64_t size = SFileGetFileSize(file);
  // Below this limit the uint32_t casts in the callbacks keep the whole size.
  const bool ok = size != UINT64_MAX && size < 0xFFFFFFFFull && read(file, size);
  SFileCloseFile(file);
  return ok;
}

}  // namespace

bool ReadListfileText(uint64_t archiveHandle, std::string* text) {
  text->clear();
  const bool ok = ReadOpenListfile(archiveHandle, [&](ArchiveFileHandle* file, uint64_t size) {
    uint32_t read = 0;
    text->resize(size);
    return SFileReadFile(file, text->data(), static_cast<uint32_t>(size), &read) && read == size;
  });
  if (!ok) text->clear();
  return ok;
}

bool LoadListfile(ListfileObject* object, uint64_t archiveHandle) {
  return ReadOpenListfile(archiveHandle, [&](ArchiveFileHandle* file, uint64_t size) {
    ListfileObject::Block block;
    // The extra zeroed byte terminates the text, so a 10-byte listfile takes 11 bytes.
    block.bytes.reset(new (std::nothrow) char[size + 1]());
    if (block.bytes == nullptr) {
      SFileSetLastError(SFILE_ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    uint32_t read = 0;
    if (!SFileReadFile(file, block.bytes.get(), static_cast<uint32_t>(size), &read) || read != size) return false;
    // Freed only after the read succeeded, so that a failed one keeps the names already loaded.
    FreeListfile(object);
    block.capacity = block.used = size + 1;
    // Taken before the move, which passes on ownership of the bytes but leaves them at the same
    // address.
    char* text = block.bytes.get();
    object->blocks.push_back(std::move(block));
    const uint32_t refused = ParseListfile(text, object, size);
    if (refused > 0) std::fprintf(stderr, "Listfile has %u names too long to use\n", refused);
    return true;
  });
}
