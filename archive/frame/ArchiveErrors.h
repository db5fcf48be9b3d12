#pragma once

#include <cstdint>

// Error numbers of the archive library.
enum ArchiveError : uint32_t {
  SFILE_ERROR_FILE_NOT_FOUND = 2,
  SFILE_ERROR_CREATE_FAILED = 3,
  SFILE_ERROR_INVALID_HANDLE = 6,
  SFILE_ERROR_NOT_ENOUGH_MEMORY = 8,
  SFILE_ERROR_UNIT_OUT_OF_RANGE = 10,
  SFILE_ERROR_READ_SHORT = 38,
  SFILE_ERROR_INVALID_PARAMETER = 87,
  SFILE_ERROR_FILE_IO_ERROR = 104,
  SFILE_ERROR_NOT_ARCHIVE = 108,
  SFILE_ERROR_INVALID_PARAMETERS = 110,
  SFILE_ERROR_DELTA_FAILED = 131,
  SFILE_ERROR_BAD_PATHNAME = 161,
  SFILE_ERROR_FILE_INVALID = 1006,
  SFILE_ERROR_NOT_AUTHENTICATED = 1244,
  SFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001,
  SFILE_ERROR_COPY_READ_FAILED = 2002,
  SFILE_ERROR_COPY_WRITE_FAILED = 2003,
  SFILE_ERROR_OPEN_FAILED = 2012,
  SFILE_ERROR_NOT_LOCAL = 2100,
  SFILE_ERROR_INIT_TABLES = 2200,
  SFILE_ERROR_OUT_OF_HANDLES = 2201,
};

// Error-chain category of the archive library's texts.
inline constexpr int32_t kArchiveErrorCategory = 4;

// The process-wide last error of the library.
uint32_t SFileGetLastError();
void SFileSetLastError(uint32_t code);

namespace Corvanta::Ulvik {

// Formats the text (printf-like, into a 1024-byte buffer), sets the
// process-wide last error and pushes (code, text, category 4).
void ReportError(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same, setting the calling thread's last error code instead.
void ReportThreadError(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Pushes only; the last errors stay.
void PushErrorText(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The calling thread's error chain: whether it holds a node of the category.
bool ThreadChainHasCategory(int32_t category);

}  // namespace Corvanta::Ulvik
