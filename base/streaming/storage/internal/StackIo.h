/*
 * Wraps each kind of file operation in a small function that fills in a File::Request, hands it to
 * File::Dispatch on the caller's stack, and turns the outcome into a bool, a path type or an out
 * value. The functions keep no state and take no lock. Handles and the stack belong to the caller,
 * who closes what OpenOn returned through CloseOn. Out parameters are written only on success, so
 * a caller must test the result before using them.
 */
#pragma once

#include <cstdint>

#include "base/file/Handle.h"
#include "base/file/Layer.h"
#include "base/file/OpenMode.h"
#include "base/file/Request.h"
#include "base/time/Time.h"

// File requests sent to one given layer stack, so that the storage's own disk
// work never passes through the streamed-file layer above it.
namespace Corvanta::Storage::internal {

// Returned by value, so pointers into the request itself, such as info to inlineInfo, are set
// afterwards on the caller's own object; set here, they could point into a temporary copy.
inline File::Request MakeRequest(int32_t op) {
  File::Request request;
  request.op = op;
  return request;
}

inline bool OpenOn(File::Layer* stack, const char* path, int32_t mode, File::Handle** handle) {
  File::Request request = MakeRequest(File::OP_OPEN);
  request.path = path;
  request.mode = mode;
  if (!File::Dispatch(stack, request)) return false;
  *handle = request.handle;
  return true;
}

// A null handle counts as closed, so a cleanup path may call this whether or not its open
// succeeded.
inline bool CloseOn(File::Layer* stack, File::Handle* handle) {
  if (!handle) return true;
  File::Request request = MakeRequest(File::OP_CLOSE);
  request.handle = handle;
  return File::Dispatch(stack, request);
}

// Whole ranges only: a short read or write counts as a failure.
inline bool ReadAtOn(File::Layer* stack, File::Handle* handle, void* buffer, uint64_t offset, uint64_t count) {
  auto* out = static_cast<char*>(buffer);
  while (count > 0) {
    // The request takes a signed 32-bit count, so larger ranges go in pieces of at most 1 GiB: 2.5
    // GiB becomes 1, 1 and 0.5 GiB. A count of zero sends nothing and succeeds.
    const int32_t piece = count > (1u << 30) ? (1 << 30) : static_cast<int32_t>(count);
    File::Request request = MakeRequest(File::OP_READ_AT);
    request.handle = handle;
    request.buffer = out;
    request.value = static_cast<int64_t>(offset);
    request.count = piece;
    // The layer reports the bytes it moved in the same count field, so comparing it with piece
    // catches a short transfer that the dispatch itself called a success.
    if (!File::Dispatch(stack, request) || request.count != piece) return false;
    out += piece;
    offset += static_cast<uint64_t>(piece);
    count -= static_cast<uint64_t>(piece);
  }
  return true;
}

inline bool WriteAtOn(File::Layer* stack, File::Handle* handle, const void* buffer, uint64_t offset, uint64_t count) {
  auto* in = static_cast<const char*>(buffer);
  while (count > 0) {
    const int32_t piece = count > (1u << 30) ? (1 << 30) : static_cast<int32_t>(count);
    File::Request request = MakeRequest(File::OP_WRITE_AT);
    request.handle = handle;
    // Reads and writes share one non-const buffer field, which is the only reason for the cast.
    request.buffer = const_cast<char*>(in);
    request.value = static_cast<int64_t>(offset);
    request.count = piece;
    // Pieces written before a failing one stay in the file, so after false the range may be partly
    // new.
    if (!File::Dispatch(stack, request) || request.count != piece) return false;
    in += piece;
    offset += static_cast<uint64_t>(piece);
    count -= static_cast<uint64_t>(piece);
  }
  return true;
}

inline bool FlushOn(File::Layer* stack, File::Handle* handle) {
  File::Request request = MakeRequest(File::OP_FLUSH);
  request.handle = handle;
  return File::Dispatch(stack, request);
}

inline bool SetEndOn(File::Layer* stack, File::Handle* handle, uint64_t size) {
  File::Request request = MakeRequest(File::OP_SET_END_OF_FILE);
  request.handle = handle;
  request.value = static_cast<int64_t>(size);
  // Measured from the beginning, size is the new total length and does not depend on the handle's
  // position.
  request.origin = File::ORIGIN_BEGIN;
  return File::Dispatch(stack, request);
}

inline bool LengthOn(File::Layer* stack, File::Handle* handle, uint64_t* length) {
  File::Request request = MakeRequest(File::OP_GET_FILE_INFO);
  request.handle = handle;
  request.info = &request.inlineInfo;
  request.infoValue = -1;
  // A negative size is turned into failure before the cast below, which would make it a huge
  // length.
  if (!File::Dispatch(stack, request) || request.info->size < 0) return false;
  *length = static_cast<uint64_t>(request.info->size);
  return true;
}

inline bool InfoOn(File::Layer* stack, const char* path, File::FileInfo* info) {
  File::Request request = MakeRequest(File::OP_GET_FILE_INFO);
  request.path = path;
  request.info = &request.inlineInfo;
  request.infoValue = -1;
  if (!File::Dispatch(stack, request)) return false;
  *info = *request.info;
  return true;
}

inline int32_t PathTypeOn(File::Layer* stack, const char* path) {
  File::Request request = MakeRequest(File::OP_GET_PATH_TYPE);
  request.path = path;
  request.info = &request.inlineInfo;
  // A failed query and an absent path give the same answer, so PATH_MISSING does not prove that
  // nothing is there.
  if (!File::Dispatch(stack, request)) return File::PATH_MISSING;
  return request.info ? request.info->pathType : File::PATH_MISSING;
}

inline bool TouchOn(File::Layer* stack, File::Handle* handle) {
  File::Request request = MakeRequest(File::OP_SET_ATTRIBUTES);
  request.handle = handle;
  request.inlineInfo.modificationTime = Time::Now();
  request.info = &request.inlineInfo;
  // Only the modification time is filled in above, and the selector names just that field.
  request.infoSelector = File::SELECT_MODIFICATION_TIME;
  return File::Dispatch(stack, request);
}

inline bool DeleteOn(File::Layer* stack, const char* path) {
  File::Request request = MakeRequest(File::OP_DELETE);
  request.path = path;
  return File::Dispatch(stack, request);
}

inline bool CreateDirectoryOn(File::Layer* stack, const char* path) {
  File::Request request = MakeRequest(File::OP_CREATE_DIRECTORY);
  request.path = path;
  request.parents = 1;
  request.clearMask = 1;
  return File::Dispatch(stack, request);
}

}  // namespace Corvanta::Storage::internal
