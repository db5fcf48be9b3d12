#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavo/ConfigEntries.h"

namespace kavo {

enum PSVType : uint32_t {
  PSV_STRING = 1,
  PSV_DEC = 2,
  PSV_HEX = 3,
};

// "STRING", "DEC" or "HEX"; null for any other number.
const char* PSVTypeName(uint32_t type);

struct PSVColumn {
  std::string_view name;  // points into the header's name block
  uint32_t type = 0;
  uint32_t index = 0;
  uint32_t size = 0;
};

// The header of a pipe-separated table: its "##" comment entries and its
// column table.
class PSVHeader {
 public:
  PSVHeader() = default;
  PSVHeader(PSVHeader&& other) noexcept;
  PSVHeader& operator=(PSVHeader&& other) noexcept;
  PSVHeader(const PSVHeader&) = delete;
  PSVHeader& operator=(const PSVHeader&) = delete;

  // A "##" line adds a comment entry; another "#" line is a comment. Any
  // other line is the column line when none is held yet.
  bool ParseLine(const char* line);
  // Splits the held column line into the column table.
  bool ParseColumns();
  static bool IsValidColumnName(std::string_view name);
  // Appends a column and returns its index; -1 when the name exists.
  int AddColumn(std::string_view name, uint32_t type, uint32_t size);
  void ClearColumns();

  bool HasColumnLine() const { return hasColumns_; }
  const std::vector<PSVColumn>& Columns() const { return columns_; }
  ConfigEntries& Entries() { return entries_; }
  const ConfigEntries& Entries() const { return entries_; }

 private:
  void Repack(std::vector<std::string> names);

  ConfigEntries entries_;
  std::vector<PSVColumn> columns_;
  std::string block_;  // the copied column line, or the packed names of built columns
  bool hasColumns_ = false;
};

// Produces a header's lines for writing: the column line, then one "## " line
// per comment entry. Each line stays valid until the next call.
class PSVHeaderWriter {
 public:
  explicit PSVHeaderWriter(const PSVHeader* header = nullptr) : header_(header) {}
  void Reset(const PSVHeader* header);
  const char* NextLine();
  const char* FormatColumnLine();
  const char* FormatCommentLine(const ConfigEntry& entry);

 private:
  const PSVHeader* header_;
  bool columnLineDone_ = false;
  size_t nextEntry_ = 0;
  std::string line_;
};

// A header value as a number: the value must be decimal digits only.
bool GetConfigNumber(const ConfigEntries& entries, const char* name, uint64_t* value, uint32_t index = 0);

// The table's "seqn" header entry; 0 when it is missing or not a number.
uint64_t GetSequenceNumber(const PSVHeader& header);

}  // namespace kavo
