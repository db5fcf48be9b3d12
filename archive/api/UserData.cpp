#include "archive/api/UserData.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "archive/api/FileCreate.h"
#include "archive/api/FileOpen.h"
#include "archive/format/ArchiveHeader.h"
#include "archive/format/LittleEndian.h"
#include "archive/format/OpenArchive.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/IOLayer.h"
#include "archive/tables/Tables.h"

using Corvanta::Ulvik::ReportError;

namespace {

constexpr int32_t kNoBlockIndex = -2;
constexpr uint64_t kHeaderAlignment = 512;
constexpr uint32_t kOpenWrite = 0x4;

uint64_t AlignHeader(uint64_t offset) { return (offset + kHeaderAlignment - 1) / kHeaderAlignment * kHeaderAlignment; }

ArchiveFileHandle* OpenUserDataFile(Archive* archive) {
    if (archive->userDataPosition == 0 || archive->userDataSize == 0) {
        ReportError(SFILE_ERROR_FILE_IO_ERROR, "OpenUserDataFile - SFILE_ERROR_FILE_IO_ERROR");
        return nullptr;
    }
    // The area lies before the header; the stream's positions are absolute.
    System_Ulvik::StreamEntry entry;
    entry.dataPosition = archive->userDataPosition;
    entry.storedSize = entry.fileSize = archive->userDataSize;
    System_Ulvik::FileStream* stream =
        System_Ulvik::FileStream::Allocate(System_Ulvik::IOSTACK_ARCHIVE_FILE | System_Ulvik::IOSTACK_NO_OFFSET);
    if (stream == nullptr) return nullptr;
    stream->archive = archive;
    System_Ulvik::IORequest request;
    request.code = System_Ulvik::IO_OPEN;
    request.name = "(user data)";
    request.entry = &entry;
    request.blockIndex = kNoBlockIndex;
    if (archive->openFlags & ARCHIVE_OPEN_WRITE_BACKUP) request.openFlags = kOpenWrite;
    if (!System_Ulvik::SendRequest(stream, &request)) {
        std::free(stream->name);
        delete stream;
        return nullptr;
    }
    return new ArchiveFileHandle{stream};
}

bool LoadPatchMetadata(Archive* archive) {
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive->patchMetadataMutex);
    if (archive->patchMetadataLoaded) return true;
    InitializeTables(archive);
    ArchiveFileHandle* file = nullptr;
    if (SFileOpenFileEx(archive->handle, "(patch_metadata)", nullptr, kLookupAnyArchiveState, &file, nullptr,
                        kAnyStoredSize) == 0)
        return false;
    const uint64_t size = SFileGetFileSize(file);
    bool ok = size < 0xFFFFFFFFull;
    if (ok) {
        archive->patchMetadata.assign(size + 1, 0);
        uint32_t read = 0;
        ok = SFileReadFile(file, archive->patchMetadata.data(), static_cast<uint32_t>(size), &read) && read == size;
    }
    if (!ok) archive->patchMetadata.clear();
    archive->patchMetadataLoaded = ok;
    SFileCloseFile(file);
    return ok;
}

}  // namespace

bool ReserveUserData(Archive* archive, uint32_t size) {
    const auto chunk = static_cast<uint64_t>(archive->header.rawChunkSize);
    if (size > 0 && chunk > 0 && chunk < 512) return false;
    uint64_t offset = AlignHeader(uint64_t{size} + 12);
    uint64_t sizeField = size;
    if (chunk > 0 && chunk < offset) {
        const uint64_t digests = 16 * ((offset - 1) / chunk);
        offset = AlignHeader(size + digests + 28);
        sizeField = size + digests + 16;
    }
    archive->userDataPosition = 12;
    archive->userDataSize = size;
    archive->headerOffset = offset;
    archive->archiveEnd = offset + archive->header.headerSize;
    System_Ulvik::FileStream* disk = archive->DiskStream();
    if (disk == nullptr) return false;
    uint8_t head[12];
    System_Ulvik::StoreU32(head, System_Ulvik::Header::kUserDataMagic);
    System_Ulvik::StoreU32(head + 4, static_cast<uint32_t>(sizeField));
    System_Ulvik::StoreU32(head + 8, static_cast<uint32_t>(offset));
    uint32_t count = sizeof head;
    return disk->Write(head, 0, &count) && count == sizeof head;
}

bool SFileCreateArchiveUserData(ArchiveHandle handle, uint32_t size, ArchiveFileHandle** file) {
    *file = nullptr;
    Archive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) return false;
    const bool writable = (archive->openFlags & ARCHIVE_OPEN_WRITE_BACKUP) != 0;
    if (archive->stream == nullptr || archive->parent != 0) {
        SFileCreateFile(handle, "(user data)", size, writable ? kOpenWrite : 0u, file);
    } else if (archive->userDataSize < size) {
        ReportError(SFILE_ERROR_INVALID_PARAMETER, "SFileCreateArchiveUserData - SFILE_ERROR_INVALID_PARAMETER");
    } else {
        *file = OpenUserDataFile(archive);
    }
    ReleaseArchive(archive);
    return *file != nullptr;
}

void PatchMetadataBuffer::Resize(uint32_t length) {
    const uint32_t keep = std::min(length, length_);
    if (length > kInline) {
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[length]());
        std::memcpy(bigger.get(), data(), keep);
        heap_ = std::move(bigger);
    } else if (heap_) {
        std::memcpy(inline_, heap_.get(), keep);
        heap_.reset();
    }
    length_ = length;
}

bool SFileOpenArchiveUserData(ArchiveHandle handle, ArchiveFileHandle** file) {
    *file = nullptr;
    Archive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) return false;
    if (archive->stream == nullptr || archive->parent != 0) {
        SFileOpenFileEx(handle, "(user data)", nullptr,
                        (archive->openFlags & ARCHIVE_OPEN_WRITE_BACKUP) ? kLookupDiskWritable : 0u, file, nullptr,
                        kAnyStoredSize);
    } else if (archive->userDataPosition != 0 && archive->userDataSize != 0) {
        *file = OpenUserDataFile(archive);
    } else {
        ReportError(SFILE_ERROR_FILE_NOT_FOUND, "SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND");
    }
    ReleaseArchive(archive);
    return *file != nullptr;
}

bool SFileGetPatchMetadata(ArchiveHandle handle, PatchMetadataBuffer* metadata) {
    Archive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) return false;
    const bool loaded = LoadPatchMetadata(archive);
    if (loaded) {
        metadata->Resize(static_cast<uint32_t>(archive->patchMetadata.size()));
        std::memcpy(metadata->data(), archive->patchMetadata.data(), archive->patchMetadata.size());
    }
    ReleaseArchive(archive);
    return loaded;
}
