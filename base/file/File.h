#pragma once

#include <cstddef>
#include <cstdint>

#include "base/file/DirectoryEntry.h"
#include "base/file/ErrorCodes.h"
#include "base/file/FileInfo.h"
#include "base/file/Layer.h"
#include "base/file/OpenMode.h"
#include "base/file/Request.h"

// The base library's file API. Every call builds one request, runs it on the
// current stack (or the stack named) and returns a success flag; the reason
// for a failure is in the calling thread's error state (Corvanta::GetLastError).
namespace Corvanta::File {

bool IsSparseSupported(const char* path, bool* supported);
bool SetWorkingDirectory(const char* path);
bool Close(Handle* handle);
bool GetWorkingDirectory(char* buffer, int32_t size);
bool ProcessDirectory(const char* path, void* userData, DirectoryCallback callback, bool noFollow);

int32_t GetPathType(const char* path);
int32_t GetPathTypeOnStack(Layer* stack, const char* path);
bool IsFile(const char* path);
bool IsDirectory(const char* path);
bool IsLocalFile(const char* path);
bool IsLocalDirectory(const char* path);
bool LocalPathExists(const char* path);

bool Flush(Handle* handle);
bool FlushOnStack(Layer* stack, Handle* handle);

bool GetFileInfo(Handle* handle, FileInfo* out);
// The answering layer's own record; never null (a record with size -1 on failure).
const FileInfo* QueryFileInfo(Handle* handle);
// Like QueryFileInfo, but an upper layer's record carried by the handle wins.
const FileInfo* QueryFileInfoExtended(Handle* handle);
bool GetFileInfoByPath(const char* path, FileInfo* out);
bool GetFileInfoByPathOnStack(Layer* stack, const char* path, FileInfo* out);

int64_t GetFreeSpace(const char* path);
bool GetPosition(Handle* handle, int64_t* position);
int64_t GetRootLength(const char* path);
bool IsAbsolutePath(const char* path);
bool IsFileInUse(const char* path);
bool GetAbsolutePath(const char* path, char* buffer, int32_t size, bool resolveLinks);

// Folders are made, with their parents, only for paths shorter than this.
constexpr size_t kMaxFolderPath = 1024;
bool CreateDirectory(const char* path, bool parents, bool clearMask);
bool CreateDirectoryTree(const char* path, bool parents);
bool Move(const char* from, const char* to);
bool Copy(const char* from, const char* to, bool overwrite);

bool Open(const char* path, int32_t mode, Handle** handle);
bool Read(Handle* handle, void* buffer, int32_t* count);
bool ReadAll(Handle* handle, void* buffer, int32_t count);
bool ReadAt(Handle* handle, void* buffer, int64_t offset, int32_t* count, int32_t flags);
bool ReadExact(Handle* handle, void* buffer, int64_t offset, int32_t count, int32_t flags);
bool ReadAtOnStack(Layer* stack, Handle* handle, void* buffer, int64_t offset, int32_t* count);
bool ReadAtOnStack(Layer* stack, Handle* handle, void* buffer, int64_t offset, int32_t count);

bool RemoveDirectory(const char* path);
bool SetCaching(Handle* handle, int32_t mode);
bool SetEndOfFile(Handle* handle, int64_t size, int32_t origin);
// Applies the read-only bit of `attributes` to the path.
bool SetAttributes(const char* path, uint32_t attributes);
// Applies a modification time to an open handle.
bool SetModificationTime(Handle* handle, Time time);
bool SetPosition(Handle* handle, int64_t offset, int32_t origin);
bool SetSparse(Handle* handle, bool sparse);
bool SetZeroRange(Handle* handle, int64_t offset, int64_t length);
bool Delete(const char* path);

bool Write(Handle* handle, const void* buffer, int32_t* count);
bool WriteAt(Handle* handle, const void* buffer, int64_t offset, int32_t* count, int32_t flags);
bool WriteAtOnStack(Layer* stack, Handle* handle, const void* buffer, int64_t offset, int32_t* count);
bool WriteAtOnStack(Layer* stack, Handle* handle, const void* buffer, int64_t offset, int32_t count);

// Reads the whole file into a malloc'd buffer of size + 1 bytes ending in a
// zero. Fails for an empty file and for 2 GiB or more.
bool ReadWhole(Handle* handle, char** buffer, int64_t* length);

}  // namespace Corvanta::File
