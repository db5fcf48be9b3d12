/*
 * Stores the bytes of each key as an ordinary file below a base directory, at the relative path
 * the key yields. Query turns the key into a checked full path and passes it to one method for
 * allocating, writing, reading or sizing. Allocation is the step that creates a file: it prepares
 * a temporary file next to the target and renames it into place, and later writes can only change
 * bytes within that length. Calls share the base path and a process-wide counter for temporary
 * names, while each opens and closes its own descriptor.
 */
#include "kavo/client_handler/DirectoryHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/log/crv/FileIo.h"
#include "base/log/crv/Record.h"
#include "kavo/Path.h"

namespace kavo {

namespace {

constexpr const char* kChannel = "DirectoryHandler";
constexpr const char* kWriteChannel = "SegmentedStorage";
// The first value that needs more than 32 bits: 4294967295 passes the checks against it,
// 4294967296 does not.
constexpr uint64_t k32 = uint64_t{1} << 32;

// Shared by the whole process, so two handlers on one directory still pick different temporary
// names; the process id in the name keeps separate processes apart.
std::atomic<uint64_t> g_tempSequence{0};

// Logs "<format with path>: <system text> [<errno>]".
void LogSystem(const char* format, const char* path, int err,
               crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  // The error number comes in as an argument because calls made while logging could overwrite
  // errno.
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, format, where)
      .AddString(path)
      .AddString(std::strerror(err))
      .AddInt(err)
      .Emit();
}

// Logs a text that names a span, after the path when there is one.
void LogSpan(const char* format, const char* path, const FileSpan& span, const char* channel = kChannel,
             crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record record(crv::log::LEVEL_ERROR, channel, format, where);
  // The path fills the first placeholder, so a null path belongs with a format whose only
  // placeholder is the span.
  if (path) record.AddString(path);
  AddFileSpanToLog(record, span).Emit();
}

Error MapErrno(int err) { return err == ENOENT ? E_NOT_FOUND : err == ENOSPC ? E_DISK_FULL : E_IO_ERROR; }
// For creating files, where ENOENT means a missing folder and must not reach the caller as a
// missing key.
Error MapErrnoNoMiss(int err) { return err == ENOSPC ? E_DISK_FULL : E_IO_ERROR; }

// Also used with E_SUCCESS, at the end of _WriteQuery, so a result from here is not always a
// failure.
QueryResult Fail(Error error) {
  QueryResult r;
  r.error = error;
  return r;
}

bool Fits32(uint64_t value) { return value < k32; }

}  // namespace

// Accepts a path only if every component between separators is a real name: empty ones, "." and
// ".." are refused, as are a leading slash and an embedded NUL. A backslash counts as a separator
// too, so "a\..\b" is refused like "a/../b", while "..a" passes.
bool DirectoryHandler::IsContainedRelativePath(const char* text, size_t length) {
  if (!text || length == 0 || text[0] == '/') return false;
  size_t start = 0;
  // Runs one step past the last character so that the final component, which no separator ends, is
  // checked as well. For "a/" that step has i and start both at 2, so n is 0 and the path is
  // refused.
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && text[i] == '\0') return false;
    if (i < length && text[i] != '/' && text[i] != '\\') continue;
    size_t n = i - start;
    if (n == 0) return false;
    if (n == 1 && text[start] == '.') return false;
    if (n == 2 && text[start] == '.' && text[start + 1] == '.') return false;
    start = i + 1;
  }
  return true;
}

DirectoryHandler::DirectoryHandler(std::string basePath) : basePath_(std::move(basePath)) {}

DirectoryHandler* CreateDirectoryHandler(const DirectoryHandler::Parameters& params, Error* error) {
  auto fail = [error](Error e) -> DirectoryHandler* {
    if (error) *error = e;
    return nullptr;
  };
  if (!params.path) return fail(E_INVALID_ARGUMENT);
  // Must come before the strcpy, which has no bound of its own. A path of exactly kMaxNativePath
  // characters still fits with its terminator.
  if (std::strlen(params.path) > kMaxNativePath) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "base path too long").Emit();
    return fail(E_INVALID_PATH);
  }
  char path[kMaxNativePath + 1];
  std::strcpy(path, params.path);
  if (!NormalizePath(path, params.allowParentPrefix)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "malformed path '%s'").AddString(params.path).Emit();
    return fail(E_INVALID_PATH);
  }
  struct stat st;
  // The directory has to exist already, as it is not created here. stat follows symbolic links, so
  // a link to a directory is accepted.
  if (::stat(path, &st) != 0) {
    LogSystem("failed to access base path '%s': %s [%d]", path, errno);
    return fail(E_INVALID_PATH);
  }
  if (!S_ISDIR(st.st_mode)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "base path '%s' is not a directory").AddString(path).Emit();
    return fail(E_INVALID_PATH);
  }
  auto* handler = new DirectoryHandler(path);
  // This reference goes to the caller, who has to release it.
  handler->AddRef();
  if (error) *error = E_SUCCESS;
  return handler;
}

QueryResult DirectoryHandler::Query(const QueryParams& q) {
  char relative[2 * Key::kMaxSize + 8];
  int length = q.key.ToCdnPath(relative, sizeof relative);
  char file[kMaxNativePath + 1];
  // The relative part is checked before it is joined, so nothing a key turns
  // into can name a file outside the base directory.
  if (length < 0 || static_cast<size_t>(length) >= sizeof relative ||
      !IsContainedRelativePath(relative, static_cast<size_t>(length)) || !JoinPath(file, basePath_.c_str(), relative)) {
    char hex[2 * Key::kMaxSize + 1];
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "file path too long for key '%s'").AddString(q.key.ToHex(hex)).Emit();
    return Fail(E_INVALID_PATH);
  }
  // The order decides combined kinds: an allocation may carry QA_WRITE_DATA and must not end up in
  // _WriteQuery, which needs an existing file, and a read that also asks for the size is served by
  // _ReadQuery, which reports both.
  if (q.kind & QA_ALLOC_KEY) return _AllocQuery(q, file);
  if (q.kind & QA_WRITE_DATA) return _WriteQuery(q, file);
  if (q.kind & QA_READ_DATA) return _ReadQuery(q, file);
  if (q.kind & QA_READ_MAXSIZE) return _SizeQuery(q, file);
  return Fail(E_UNSUPPORTED_QUERY_TYPE);
}

// Creates the file at its full size, optionally with a span of data, and makes it visible under
// its final name only by the rename at the end. Until then a reader of the key sees the earlier
// state, and each failure before the rename removes the temporary file.
QueryResult DirectoryHandler::_AllocQuery(const QueryParams& q, const char* file) {
  const uint64_t size = q.maxSize;
  if (size >= k32) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "span too large in QA_ALLOC_KEY query").Emit();
    return Fail(E_INVALID_ARGUMENT);
  }
  const bool write = q.kind & QA_WRITE_DATA;
  // Compared by subtraction so that a huge span cannot wrap around: with size 100 and offset 60, a
  // span of 50 is refused because only 40 bytes remain.
  if (write && (q.span.offset > size || q.span.size > size - q.span.offset)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid write span in QA_ALLOC_KEY|QA_WRITE_DATA query").Emit();
    return Fail(E_INVALID_ARGUMENT);
  }

  std::string temp =
      std::string(file) + "." + std::to_string(::getpid()) + "." + std::to_string(g_tempSequence.fetch_add(1) + 1);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | ((q.flags & QF_NO_REPLACE) ? O_EXCL : O_TRUNC);
  int fd = ::open(temp.c_str(), flags, 0666);
  if (fd < 0) {
    // Folders are made only when the first open fails, which spares the usual case the extra
    // calls. The second open decides the outcome and sets the errno that is reported.
    MakeParentDirectories(file);
    fd = ::open(temp.c_str(), flags, 0666);
  }
  if (fd < 0) {
    int err = errno;
    LogSystem("error creating file '%s': %s [%d]", temp.c_str(), err);
    return Fail(MapErrnoNoMiss(err));
  }
  // Callers save errno before this runs, since close and unlink may change it.
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(e);
  };
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int err = errno;
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to truncate file to size %d: %s [%d]")
        .AddUInt64(size)
        .AddString(std::strerror(err))
        .AddInt(err)
        .Emit();
    return abandon(MapErrnoNoMiss(err));
  }

  // Writing the last byte (and the bytes around a span) makes the file's
  // blocks real now, so a full disk shows here rather than on a later write.
  static const uint8_t kZero = 0;
  if (size != 0) {
    Error e = E_SUCCESS;
    if (write) {
      // With size 100 and a span of 30 bytes at 20, this writes byte 19, then bytes 20 to 49, then
      // byte 99. Without data only byte 49 of the span is written. The sum cannot overflow, as
      // both parts were checked against a size below 2^32.
      const uint64_t end = q.span.offset + q.span.size;
      if (q.span.offset != 0) e = WriteAt(fd, q.span.offset - 1, 1, size, &kZero);
      if (e == E_SUCCESS) {
        if (q.data)
          e = WriteAt(fd, q.span.offset, q.span.size, size, q.data);
        else if (q.span.size)
          e = WriteAt(fd, end - 1, 1, size, &kZero);
      }
      if (e == E_SUCCESS && end != size) e = WriteAt(fd, size - 1, 1, size, &kZero);
    } else {
      e = WriteAt(fd, size - 1, 1, size, &kZero);
    }
    if (e != E_SUCCESS) return abandon(e);
  }
  ::close(fd);

  if (::rename(temp.c_str(), file) != 0) {
    // Saved first, because stat and unlink below can set errno themselves.
    int err = errno;
    struct stat st;
    // Another writer of the same key got there first; a folder in the
    // file's place holds nothing a read could answer.
    bool exists = ::stat(file, &st) == 0 && S_ISREG(st.st_mode);
    ::unlink(temp.c_str());
    if (exists) return QueryResult{};
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to rename background file '%s' -> '%s': %s [%d]")
        .AddString(temp.c_str())
        .AddString(file)
        .AddString(std::strerror(err))
        .AddInt(err)
        .Emit();
    return Fail(E_IO_ERROR);
  }
  return QueryResult{};
}

// Deletes the file when both delete flags are set, and otherwise overwrites bytes inside it. One
// flag alone does not delete.
QueryResult DirectoryHandler::_WriteQuery(const QueryParams& q, const char* file) {
  const uint32_t deleteBits = QF_DELETE_KEY | QF_NOT_RESIDENT;
  if ((q.flags & deleteBits) == deleteBits) {
    if (q.span.offset != 0) {
      LogSpan("delete request for '%s' with invalid span %s", file, q.span);
      return Fail(E_INVALID_ARGUMENT);
    }
    // A delete that names a size must name the whole file: for a file of 500 bytes, a span of 400
    // is refused. kSpanToEnd skips the comparison.
    if (q.span.size != kSpanToEnd) {
      struct stat st;
      if (::stat(file, &st) != 0) {
        int err = errno;
        if (err != ENOENT) LogSystem("stat() failed on '%s': %s [%d]", file, err);
        return Fail(MapErrno(err));
      }
      if (static_cast<uint64_t>(st.st_size) != q.span.size) {
        LogSpan("delete request for '%s' with invalid span %s", file, q.span);
        return Fail(E_INVALID_ARGUMENT);
      }
    }
    if (::unlink(file) != 0) {
      int err = errno;
      LogSystem("failed to remove '%s': %s [%d]", file, err);
      return Fail(MapErrno(err));
    }
    return QueryResult{};
  }

  if (!Fits32(q.span.offset) || !Fits32(q.span.size)) {
    LogSpan("invalid span %s", nullptr, q.span);
    return Fail(E_INVALID_ARGUMENT);
  }
  // Opened without O_CREAT, so writing to a key that was never allocated gives E_NOT_FOUND rather
  // than a new file.
  int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    LogSystem("failed to open file '%s' in QA_WRITE_DATA query: %s [%d]", file, err);
    return Fail(MapErrno(err));
  }
  off_t length = ::lseek(fd, 0, SEEK_END);
  if (length < 0) {
    int err = errno;
    LogSystem("lseek(SEEK_END) failed in QA_READ_DATA query for file '%s': %s [%d]", file, err);
    ::close(fd);
    return Fail(MapErrno(err));
  }
  // The current length is the limit, so a write can never make the file longer.
  Error e = WriteAt(fd, q.span.offset, q.span.size, static_cast<uint64_t>(length), q.data);
  ::close(fd);
  return Fail(e);
}

// Writes all of the bytes or returns an error, though an error may leave part of them written. It
// trusts the caller's fileLength and moves the descriptor's position, so a descriptor must not be
// used by two writes at once.
Error DirectoryHandler::WriteAt(int fd, uint64_t offset, uint64_t length, uint64_t fileLength, const void* data) {
  if (offset > fileLength || length > fileLength - offset) {
    LogSpan("invalid span %s in QA_WRITE_DATA query", nullptr, FileSpan{offset, length}, kWriteChannel);
    return E_INVALID_ARGUMENT;
  }
  // A write without bytes has nothing to store: there is no residency here.
  if (!data || length == 0) return E_SUCCESS;
  off_t at = ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) {
    int err = errno;
    CRV_LOG(crv::log::LEVEL_ERROR, kWriteChannel, "lseek(SEEK_SET) failed: %s [%d]")
        .AddString(std::strerror(err))
        .AddInt(err)
        .Emit();
    return E_IO_ERROR;
  }
  if (static_cast<uint64_t>(at) != offset) {
    CRV_LOG(crv::log::LEVEL_ERROR, kWriteChannel, "lseek(SEEK_SET) failed").Emit();
    return E_IO_ERROR;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  // A single write may store fewer bytes than asked, so the loop goes on from where it stopped. A
  // return of 0 counts as a failure, since otherwise the loop might never end.
  while (done < length) {
    ssize_t n = crv::WriteRetry(fd, bytes + done, static_cast<size_t>(length - done));
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      CRV_LOG(crv::log::LEVEL_ERROR, kWriteChannel, "write() failed: %s [%d]")
          .AddString(std::strerror(err))
          .AddInt(err)
          .Emit();
      return err == ENOSPC ? E_DISK_FULL : E_IO_ERROR;
    }
    done += static_cast<uint64_t>(n);
  }
  return E_SUCCESS;
}

QueryResult DirectoryHandler::_ReadQuery(const QueryParams& q, const char* file) {
  // A read of the whole file skips the 32-bit check, because kSpanToEnd is a marker and not a real
  // length.
  const bool whole = q.span.offset == 0 && q.span.size == kSpanToEnd;
  if (!whole && (!Fits32(q.span.offset) || !Fits32(q.span.size))) {
    LogSpan("invalid span %s in QA_READ_DATA query", nullptr, q.span);
    return Fail(E_INVALID_ARGUMENT);
  }
  // Without a buffer nothing can be copied, so the query reports the size and how many bytes the
  // span would give.
  if (!q.data) return _SizeQuery(q, file);
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A missing file is a normal answer to a lookup and is returned without a log entry.
    if (err != ENOENT) LogSystem("failed to open file '%s' in QA_READ_DATA query: %s [%d]", file, err);
    return Fail(MapErrno(err));
  }
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    int err = errno;
    LogSystem("lseek(SEEK_END) failed in QA_READ_DATA query for file '%s': %s [%d]", file, err);
    ::close(fd);
    return Fail(MapErrno(err));
  }
  QueryResult result;
  result.size = static_cast<uint64_t>(end);
  // Clipped to the length just measured, so a span that reaches past the end is no error by
  // itself. If nothing is left, the read succeeds without touching the file again.
  FileSpan span = q.span.Clip(result.size);
  if (span.size) {
    if (::lseek(fd, static_cast<off_t>(span.offset), SEEK_SET) < 0) {
      LogSystem("lseek(SEEK_SET) failed in QA_READ_DATA query for file '%s': %s [%d]", file, errno);
      result.error = E_IO_ERROR;
    }
    auto* out = static_cast<uint8_t*>(q.data);
    uint64_t done = 0;
    while (result.error == E_SUCCESS && done < span.size) {
      ssize_t n = crv::ReadRetry(fd, out + done, static_cast<size_t>(span.size - done));
      if (n < 0) {
        LogSystem("read() failed in QA_READ_DATA query for file '%s': %s [%d]", file, errno);
        result.error = E_IO_ERROR;
      } else if (n == 0) {
        // The file ended before the measured length, for example because it was shortened
        // meanwhile. Treating this as an error keeps the loop from spinning on zero-byte reads.
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "short read() in QA_READ_DATA query for file '%s'")
            .AddString(file)
            .Emit();
        result.error = E_IO_ERROR;
      } else {
        done += static_cast<uint64_t>(n);
      }
    }
  }
  ::close(fd);
  // The size is known even when the read failed; the count only on success.
  if (result.error == E_SUCCESS) result.bytes = span.size;
  return result;
}

QueryResult DirectoryHandler::_SizeQuery(const QueryParams& q, const char* file) {
  struct stat st;
  if (::stat(file, &st) != 0) {
    int err = errno;
    if (err != ENOENT) LogSystem("stat() failed in QA_READ_MAXSIZE query for file '%s': %s [%d]", file, err);
    return Fail(MapErrno(err));
  }
  QueryResult result;
  result.size = static_cast<uint64_t>(st.st_size);
  // Set only for reads that came here without a buffer; a pure size query leaves the count alone.
  if (q.kind & QA_READ_DATA) result.bytes = q.span.Clip(result.size).size;
  return result;
}

// Creates the folders between the base directory and the file by cutting the path at each slash in
// turn. With base "/d" and file "/d/ab/cd/x" it makes "/d/ab" and "/d/ab/cd"; the last component
// is left for open. Failures are not reported here, but show when the caller opens the file again.
void DirectoryHandler::MakeParentDirectories(const char* file) const {
  char path[kMaxNativePath + 1];
  size_t length = std::strlen(file);
  if (length > kMaxNativePath) return;
  std::memcpy(path, file, length + 1);
  // Starting behind the base path means the base directory itself is never recreated if it has
  // vanished.
  size_t start = basePath_.size();
  if (start < length && path[start] == '/') ++start;
  for (size_t i = start; i < length; ++i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    ::mkdir(path, 0777);  // an existing directory is fine
    path[i] = '/';
  }
}

}  // namespace kavo
