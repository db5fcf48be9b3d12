/*
 * Splits PSV lines into cells, reports bad input to the log, and reads and replaces whole manifest
 * files. ParseLine feeds the header until a column line has been accepted, and from then on cuts
 * each data line into cells_ for the code that converts them. WriteManifestFile writes a temporary
 * file beside the target and renames it, so a reader finds either the old text or the new.
 */
#include "kavo/psv/PSVReaderWriter.h"

#include "base/log/crv/Level.h"
#include "base/log/crv/Record.h"
#include "kavo/SyncFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kavo::internal {
namespace {

constexpr const char kChannel[] = "PSVReaderWriter";
constexpr const char kManifestChannel[] = "SimpleManifest";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

int PSVReaderWriterBase::ParseLine(const char* line) {
  // Counted before any check, so that a message names the line being parsed.
  ++lineCount_;
  if (!header_.HasColumnLine()) {
    if (!header_.ParseLine(line)) return PSV_LINE_ERROR;
    // Runs after every line accepted here, comments ahead of the column line included, so
    // BindColumns can meet a header that has no columns yet.
    return BindColumns() ? PSV_LINE_HEADER : PSV_LINE_ERROR;
  }
  if (line[0] == '#') return header_.ParseLine(line) ? PSV_LINE_HEADER : PSV_LINE_ERROR;

  const size_t columns = header_.Columns().size();
  if (cells_.size() != columns) cells_.assign(columns, PSVCell{});
  const char* p = line;
  while (IsSpace(*p)) ++p;
  for (size_t i = 0;; ++i) {
    const char* start = p;
    const char* bar = std::strchr(p, '|');
    const char* end = bar ? bar : p + std::strlen(p);
    const char* trimmed = end;
    while (trimmed > start && IsSpace(trimmed[-1])) --trimmed;
    // Cells point into the caller's line and hold no copy, so they last only as long as that
    // buffer. With two columns " 12 | ab " gives "12" and "ab", and a blank cell has length 0.
    if (i < columns) cells_[i] = {start, static_cast<size_t>(trimmed - start)};
    if (!bar) {
      // Here i is the index of the last cell: "a|b" with three columns stops at i = 1, and 2 < 3
      // is an error.
      if (i + 1 < columns) {
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "missing columns in PSV file '%s', line %d")
            .AddString(fileName_.c_str())
            .AddInt(static_cast<int32_t>(lineCount_))
            .Emit();
        return PSV_LINE_ERROR;
      }
      return PSV_LINE_DATA;
    }
    p = bar + 1;
    while (IsSpace(*p)) ++p;
    // A bar after the last column already means too many: "a|b|" fails with two columns, although
    // nothing follows the bar.
    if (i + 1 >= columns) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "too many columns in PSV file '%s', line %d")
          .AddString(fileName_.c_str())
          .AddInt(static_cast<int32_t>(lineCount_))
          .Emit();
      return PSV_LINE_ERROR;
    }
  }
}

void PSVReaderWriterBase::ReportMissingColumn(const char* column) {
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "in PSV file '%s': missing required column '%s'")
      .AddString(fileName_.c_str())
      .AddString(column)
      .Emit();
}

void PSVReaderWriterBase::ReportMissingData(const char* field, int column) {
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "in PSV file '%s', line %d: missing data for column '%s' (index %d)")
      .AddString(fileName_.c_str())
      .AddInt(static_cast<int32_t>(lineCount_))
      .AddString(field)
      .AddInt(column)
      .Emit();
}

void PSVReaderWriterBase::ReportBadData(const char* field, int column) {
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "in PSV file '%s', line %d: bad data for column '%s' (index %d)")
      .AddString(fileName_.c_str())
      .AddInt(static_cast<int32_t>(lineCount_))
      .AddString(field)
      .AddInt(column)
      .Emit();
}

void PSVReaderWriterBase::ReportIncorrectType(const char* column) {
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "in PSV file '%s': incorrect type for column '%s'")
      .AddString(fileName_.c_str())
      .AddString(column)
      .Emit();
}

void LogPostHeaderHookFailed() { CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "post header hook failed").Emit(); }

// getline drops the "\n" but keeps a "\r", which the trimming and IsBlankLine treat as white
// space.
bool ReadPSVLine(std::istream& in, std::string* line) {
  if (!std::getline(in, *line)) return false;
  return true;
}

bool IsBlankLine(const std::string& line) {
  for (char c : line) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

bool ReadManifestFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    CRV_LOG(crv::log::LEVEL_ERROR, kManifestChannel, "failed to open manifest file '%s'")
        .AddString(path.c_str())
        .Emit();
    return false;
  }
  std::ostringstream ss;
  // An empty file yields empty text and still counts as success.
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

namespace {

// Tells apart temporary files written at the same time by threads of one process; the process id
// does so between processes.
std::atomic<uint32_t> gTemporaryCounter{0};

}  // namespace

bool WriteManifestFile(const std::string& path, const std::string& text) {
  // Stays in the target's folder, because rename cannot cross file systems.
  std::string temp = path + "." + std::to_string(getpid()) + "." + std::to_string(++gTemporaryCounter) + ".temp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write is repeated, and a short one continues from done.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, or a crash could leave the final name on incomplete
  // content. Each call stands left of the &&, so the file is closed even after an earlier failure.
  if (fd >= 0) ok = (fsync(fd) == 0) && ok, ok = (close(fd) == 0) && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    if (fd >= 0) unlink(temp.c_str());
    CRV_LOG(crv::log::LEVEL_ERROR, kManifestChannel, "failed to open manifest file '%s' for writing")
        .AddString(path.c_str())
        .Emit();
    return false;
  }
  // The rename itself is an entry in the folder and needs its own flush to survive a crash. If
  // that fails, the result is false although the new file is already in place.
  if (!SyncFolderOf(path)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kManifestChannel, "failed to flush the folder of manifest file '%s'")
        .AddString(path.c_str())
        .Emit();
    return false;
  }
  return true;
}

}  // namespace kavo::internal
