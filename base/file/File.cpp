/*
 * Turns plain file calls into requests: a function fills a Request with an operation code and its
 * arguments, dispatches it to a stack of layers, and takes the answer back out of the same
 * Request. Calls without a stack argument acquire the current stack, or the local one for the
 * local path checks, and hold a reference until the dispatch returns. The OnStack forms use a
 * stack the caller must keep referenced.
 */
#include "base/file/File.h"

#include <cstdlib>
#include <cstring>

#include "base/file/CurrentStack.h"
#include "base/file/Handle.h"

namespace Corvanta::File {
namespace {

// Holds one reference on a stack for the length of a call.
class StackRef {
 public:
  // Takes over a reference the caller has already acquired, without adding one. Copying is
  // disabled because two copies would release the same reference twice.
  explicit StackRef(Layer* stack) : stack_(stack) {}
  StackRef(const StackRef&) = delete;
  StackRef& operator=(const StackRef&) = delete;
  ~StackRef() { Layer::Release(stack_); }
  Layer* get() const { return stack_; }

 private:
  Layer* stack_;
};

// The caller keeps its reference on `stack`; Dispatch takes its own.
bool Run(Layer* stack, Request& request) { return Dispatch(stack, request); }

bool RunOnCurrent(Request& request) {
  StackRef ref(AcquireStack());
  return Dispatch(ref.get(), request);
}

Request Make(int32_t op) {
  Request request;
  request.op = op;
  return request;
}

// The answers of a failed information query: never null, size -1.
const FileInfo kFailedInfo = [] {
  FileInfo info;
  info.size = -1;
  return info;
}();
const FileInfo kFailedExtendedInfo = kFailedInfo;

// Reads the answer through request.info rather than inlineInfo, since a layer may point info at a
// record of its own. On failure out is left untouched.
bool QueryPath(Layer* stack, const char* path, FileInfo* out) {
  Request request = Make(OP_GET_FILE_INFO);
  request.path = path;
  request.info = &request.inlineInfo;
  request.infoValue = -1;
  if (!Run(stack, request)) return false;
  if (out) *out = *request.info;
  return true;
}

const FileInfo* QueryHandle(Handle* handle) {
  Request request = Make(OP_GET_FILE_INFO);
  request.handle = handle;
  request.info = &request.inlineInfo;
  request.infoValue = -1;
  if (!RunOnCurrent(request)) return nullptr;
  if (request.info != &request.inlineInfo) return request.info;
  // The layer answered into the request itself, which is about to go away.
  thread_local FileInfo answer;
  // The next call on this thread that is answered inline overwrites this record: after querying
  // handle A and then B, both pointers may show B's data. Copy the record to keep it.
  answer = request.inlineInfo;
  return &answer;
}

}  // namespace

bool IsSparseSupported(const char* path, bool* supported) {
  Request request = Make(OP_IS_SPARSE_SUPPORTED);
  request.path = path;
  if (!RunOnCurrent(request)) return false;
  if (supported) *supported = request.sparseResult != 0;
  return true;
}

bool SetWorkingDirectory(const char* path) {
  Request request = Make(OP_SET_WORKING_DIRECTORY);
  request.path = path;
  return RunOnCurrent(request);
}

bool Close(Handle* handle) {
  Request request = Make(OP_CLOSE);
  request.handle = handle;
  return RunOnCurrent(request);
}

bool GetWorkingDirectory(char* buffer, int32_t size) {
  // Emptied first, so that a failed call leaves an empty string unless a layer wrote to the
  // buffer.
  if (buffer && size > 0) buffer[0] = '\0';
  Request request = Make(OP_GET_WORKING_DIRECTORY);
  request.outBuffer = buffer;
  request.outSize = size;
  return RunOnCurrent(request);
}

bool ProcessDirectory(const char* path, void* userData, DirectoryCallback callback, bool noFollow) {
  Request request = Make(OP_PROCESS_DIRECTORY);
  request.path = path;
  request.userData = userData;
  request.callback = callback;
  // The follow choice travels in mode, the field Open uses for its open mode.
  request.mode = noFollow ? 1 : 0;
  return RunOnCurrent(request);
}

// Missing is also the answer when the request fails, so it does not prove that nothing is there.
int32_t GetPathTypeOnStack(Layer* stack, const char* path) {
  if (path == nullptr) return PATH_MISSING;
  Request request = Make(OP_GET_PATH_TYPE);
  request.path = path;
  request.info = &request.inlineInfo;
  if (!Run(stack, request)) return PATH_MISSING;
  return request.info->pathType;
}

int32_t GetPathType(const char* path) {
  if (path == nullptr) return PATH_MISSING;
  StackRef ref(AcquireStack());
  return GetPathTypeOnStack(ref.get(), path);
}

static int32_t LocalPathType(const char* path) {
  if (path == nullptr) return PATH_MISSING;
  StackRef ref(AcquireLocalStack());
  return GetPathTypeOnStack(ref.get(), path);
}

bool IsFile(const char* path) { return GetPathType(path) == PATH_FILE; }
bool IsDirectory(const char* path) { return GetPathType(path) == PATH_DIRECTORY; }
bool IsLocalFile(const char* path) { return LocalPathType(path) == PATH_FILE; }
bool IsLocalDirectory(const char* path) { return LocalPathType(path) == PATH_DIRECTORY; }
bool LocalPathExists(const char* path) { return LocalPathType(path) != PATH_MISSING; }

bool FlushOnStack(Layer* stack, Handle* handle) {
  Request request = Make(OP_FLUSH);
  request.handle = handle;
  return Run(stack, request);
}

bool Flush(Handle* handle) {
  Request request = Make(OP_FLUSH);
  request.handle = handle;
  return RunOnCurrent(request);
}

// Copies the record, unlike the Query forms below, so the result stays valid after later queries.
bool GetFileInfo(Handle* handle, FileInfo* out) {
  Request request = Make(OP_GET_FILE_INFO);
  request.handle = handle;
  request.info = &request.inlineInfo;
  request.infoValue = -1;
  if (!RunOnCurrent(request)) return false;
  if (out) *out = *request.info;
  return true;
}

// Never returns null: a failure gives a shared record with size -1, which callers can test for.
// Otherwise the pointer may lead to the per-thread record of QueryHandle.
const FileInfo* QueryFileInfo(Handle* handle) {
  const FileInfo* info = QueryHandle(handle);
  return info ? info : &kFailedInfo;
}

const FileInfo* QueryFileInfoExtended(Handle* handle) {
  const FileInfo* info = QueryHandle(handle);
  if (info == nullptr) return &kFailedExtendedInfo;
  // Looked at once the query has succeeded. The pointer then leads into the handle's extension and
  // is valid no longer than that.
  if (handle && handle->extension) return &handle->extension->info;
  return info;
}

bool GetFileInfoByPath(const char* path, FileInfo* out) {
  StackRef ref(AcquireStack());
  return QueryPath(ref.get(), path, out);
}

bool GetFileInfoByPathOnStack(Layer* stack, const char* path, FileInfo* out) { return QueryPath(stack, path, out); }

// 0 stands for a failed request as well as for no free space, so the two cannot be told apart.
int64_t GetFreeSpace(const char* path) {
  Request request = Make(OP_GET_FREE_SPACE);
  request.path = path;
  return RunOnCurrent(request) ? request.value : 0;
}

bool GetPosition(Handle* handle, int64_t* position) {
  Request request = Make(OP_GET_POSITION);
  request.handle = handle;
  request.origin = ORIGIN_CURRENT;
  if (!RunOnCurrent(request)) return false;
  if (position) *position = request.value;
  return true;
}

int64_t GetRootLength(const char* path) {
  Request request = Make(OP_GET_ROOT_LENGTH);
  request.path = path;
  return RunOnCurrent(request) ? request.value : 0;
}

// The success flag is itself the answer, so false means either not absolute or that the request
// failed.
bool IsAbsolutePath(const char* path) {
  Request request = Make(OP_IS_ABSOLUTE_PATH);
  request.path = path;
  return RunOnCurrent(request);
}

bool IsFileInUse(const char* path) {
  Request request = Make(OP_IS_FILE_IN_USE);
  request.path = path;
  return RunOnCurrent(request);
}

bool GetAbsolutePath(const char* path, char* buffer, int32_t size, bool resolveLinks) {
  Request request = Make(OP_GET_ABSOLUTE_PATH);
  request.path = path;
  request.outBuffer = buffer;
  request.outSize = size;
  request.resolveLinks = resolveLinks ? 1 : 0;
  return RunOnCurrent(request);
}

bool CreateDirectory(const char* path, bool parents, bool clearMask) {
  Request request = Make(OP_CREATE_DIRECTORY);
  request.path = path;
  request.parents = parents ? 1 : 0;
  request.clearMask = clearMask ? 1 : 0;
  return RunOnCurrent(request);
}

// Shorthand for CreateDirectory with clearMask off; parents is passed on as given.
bool CreateDirectoryTree(const char* path, bool parents) { return CreateDirectory(path, parents, false); }

bool Move(const char* from, const char* to) {
  Request request = Make(OP_MOVE);
  request.path = from;
  request.secondPath = to;
  return RunOnCurrent(request);
}

bool Copy(const char* from, const char* to, bool overwrite) {
  Request request = Make(OP_COPY);
  request.path = from;
  request.secondPath = to;
  request.overwrite = overwrite ? 1 : 0;
  return RunOnCurrent(request);
}

bool Open(const char* path, int32_t mode, Handle** handle) {
  Request request = Make(OP_OPEN);
  request.path = path;
  request.mode = mode;
  // The handle is input as well as output: its old value goes into the request, so the caller must
  // set it, for instance to null, before the call. It is replaced only on success.
  request.handle = handle ? *handle : nullptr;
  if (!RunOnCurrent(request)) return false;
  if (handle) *handle = request.handle;
  return true;
}

// count holds the bytes wanted on entry and the bytes read on return. A failure sets it to 0, and
// a null count asks for 0 bytes.
bool Read(Handle* handle, void* buffer, int32_t* count) {
  Request request = Make(OP_READ);
  request.handle = handle;
  request.buffer = buffer;
  request.count = count ? *count : 0;
  bool ok = RunOnCurrent(request);
  if (count) *count = ok ? request.count : 0;
  return ok;
}

// A short read counts as failure: asking for 100 bytes and getting 60 returns false, though the
// buffer may already be partly filled.
bool ReadAll(Handle* handle, void* buffer, int32_t count) {
  int32_t done = count;
  return Read(handle, buffer, &done) && done == count;
}

bool ReadAt(Handle* handle, void* buffer, int64_t offset, int32_t* count, int32_t flags) {
  Request request = Make(OP_READ_AT);
  request.handle = handle;
  request.buffer = buffer;
  request.value = offset;
  request.count = count ? *count : 0;
  request.flags = flags;
  bool ok = RunOnCurrent(request);
  if (count) *count = ok ? request.count : 0;
  return ok;
}

bool ReadExact(Handle* handle, void* buffer, int64_t offset, int32_t count, int32_t flags) {
  int32_t done = count;
  return ReadAt(handle, buffer, offset, &done, flags) && done == count;
}

bool ReadAtOnStack(Layer* stack, Handle* handle, void* buffer, int64_t offset, int32_t* count) {
  Request request = Make(OP_READ_AT);
  request.handle = handle;
  request.buffer = buffer;
  request.value = offset;
  request.count = count ? *count : 0;
  bool ok = Run(stack, request);
  if (count) *count = ok ? request.count : 0;
  return ok;
}

// The updated count lands in the by-value parameter and is dropped, so the result is the success
// flag alone. Use the pointer form when the number of bytes read matters.
bool ReadAtOnStack(Layer* stack, Handle* handle, void* buffer, int64_t offset, int32_t count) {
  return ReadAtOnStack(stack, handle, buffer, offset, &count);
}

bool RemoveDirectory(const char* path) {
  Request request = Make(OP_REMOVE_DIRECTORY);
  request.path = path;
  return RunOnCurrent(request);
}

bool SetCaching(Handle* handle, int32_t mode) {
  Request request = Make(OP_SET_CACHING);
  request.handle = handle;
  request.mode = mode;
  return RunOnCurrent(request);
}

bool SetEndOfFile(Handle* handle, int64_t size, int32_t origin) {
  Request request = Make(OP_SET_END_OF_FILE);
  request.handle = handle;
  request.value = size;
  request.origin = origin;
  return RunOnCurrent(request);
}

bool SetAttributes(const char* path, uint32_t attributes) {
  Request request = Make(OP_SET_ATTRIBUTES);
  request.path = path;
  request.inlineInfo.attributes = attributes;
  request.info = &request.inlineInfo;
  // The selector names the field filled in above, so the rest of inlineInfo is not meant as new
  // values.
  request.infoSelector = SELECT_ATTRIBUTES;
  return RunOnCurrent(request);
}

bool SetModificationTime(Handle* handle, Time time) {
  Request request = Make(OP_SET_ATTRIBUTES);
  request.handle = handle;
  request.inlineInfo.modificationTime = time;
  request.info = &request.inlineInfo;
  request.infoSelector = SELECT_MODIFICATION_TIME;
  return RunOnCurrent(request);
}

bool SetPosition(Handle* handle, int64_t offset, int32_t origin) {
  Request request = Make(OP_SET_POSITION);
  request.handle = handle;
  request.value = offset;
  request.origin = origin;
  return RunOnCurrent(request);
}

bool SetSparse(Handle* handle, bool sparse) {
  Request request = Make(OP_SET_SPARSE);
  request.handle = handle;
  request.sparseFlag = sparse ? 1 : 0;
  return RunOnCurrent(request);
}

bool SetZeroRange(Handle* handle, int64_t offset, int64_t length) {
  Request request = Make(OP_SET_ZERO_RANGE);
  request.handle = handle;
  request.value = offset;
  request.length = length;
  return RunOnCurrent(request);
}

bool Delete(const char* path) {
  Request request = Make(OP_DELETE);
  request.path = path;
  return RunOnCurrent(request);
}

bool Write(Handle* handle, const void* buffer, int32_t* count) {
  Request request = Make(OP_WRITE);
  request.handle = handle;
  // Request has one non-const buffer pointer that serves both reading and writing, hence the cast.
  request.buffer = const_cast<void*>(buffer);
  request.count = count ? *count : 0;
  request.value = -1;
  bool ok = RunOnCurrent(request);
  // Unlike Read, a failure leaves count at the number asked for: after a failed write of 100 it
  // still says 100, so check the return value first.
  if (ok && count) *count = request.count;
  return ok;
}

bool WriteAt(Handle* handle, const void* buffer, int64_t offset, int32_t* count, int32_t flags) {
  Request request = Make(OP_WRITE_AT);
  request.handle = handle;
  request.buffer = const_cast<void*>(buffer);
  request.value = offset;
  request.count = count ? *count : 0;
  request.flags = flags;
  bool ok = RunOnCurrent(request);
  if (ok && count) *count = request.count;
  return ok;
}

bool WriteAtOnStack(Layer* stack, Handle* handle, const void* buffer, int64_t offset, int32_t* count) {
  Request request = Make(OP_WRITE_AT);
  request.handle = handle;
  request.buffer = const_cast<void*>(buffer);
  request.value = offset;
  request.count = count ? *count : 0;
  bool ok = Run(stack, request);
  if (ok && count) *count = request.count;
  return ok;
}

bool WriteAtOnStack(Layer* stack, Handle* handle, const void* buffer, int64_t offset, int32_t count) {
  return WriteAtOnStack(stack, handle, buffer, offset, &count);
}

// Reads a file from offset 0 into a malloc'd block, which the caller must release with std::free.
// Empty files are refused just as failures are, and the outputs are then left untouched.
bool ReadWhole(Handle* handle, char** buffer, int64_t* length) {
  FileInfo info;
  if (!GetFileInfo(handle, &info)) return false;
  if (info.size <= 0 || info.size > INT32_MAX) return false;  // the count is 32-bit
  // One byte more than the file, for the terminator: size 5 allocates 6, data[5] is set to zero,
  // and length reports 5.
  auto* data = static_cast<char*>(std::malloc(static_cast<size_t>(info.size) + 1));
  if (data == nullptr) return false;
  if (!ReadExact(handle, data, 0, static_cast<int32_t>(info.size), 0)) {
    std::free(data);
    return false;
  }
  data[info.size] = '\0';
  // Without a buffer the block is freed at once; the call still proves that the file can be read
  // and reports its length.
  if (buffer)
    *buffer = data;
  else
    std::free(data);
  if (length) *length = info.size;
  return true;
}

}  // namespace Corvanta::File
