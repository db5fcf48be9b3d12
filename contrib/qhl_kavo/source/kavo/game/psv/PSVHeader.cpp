/*
 * Parses the column line and comment lines of a PSV file, and formats them again. Column names are
 * views into block_, the header's own copy of the text, so whatever changes or moves that block
 * must rebuild the views through Repack. PSVHeaderWriter walks a header from outside, giving the
 * column line first and then one line per entry, and the header must stay alive and unchanged
 * meanwhile.
 */
#include "kavo/psv/PSVHeader.h"

#include <cstring>
#include <utility>

namespace kavo {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Only a is folded to upper case, so b must be given in upper case.
bool EqualsNoCase(std::string_view a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (x != y) return false;
  }
  return true;
}

// One "Name!TYPE:size" declaration.
bool ParseDeclaration(std::string_view decl, PSVColumn* column) {
  size_t bang = decl.find('!');
  if (bang == std::string_view::npos) return false;
  std::string_view name = Trim(decl.substr(0, bang));
  if (!PSVHeader::IsValidColumnName(name)) return false;
  size_t colon = decl.find(':', bang + 1);
  if (colon == std::string_view::npos) return false;
  // The type is not trimmed: "Name !dec:4" parses, but "Name! dec:4" is refused.
  std::string_view type = decl.substr(bang + 1, colon - bang - 1);
  if (EqualsNoCase(type, "STRING"))
    column->type = PSV_STRING;
  else if (EqualsNoCase(type, "DEC"))
    column->type = PSV_DEC;
  else if (EqualsNoCase(type, "HEX"))
    column->type = PSV_HEX;
  else
    return false;
  std::string_view rest = decl.substr(colon + 1);
  size_t i = 0;
  uint64_t size = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
    size = size * 10 + static_cast<uint64_t>(rest[i] - '0');
    // Tested after each digit, so size is below 2^32 before the next multiplication and cannot
    // overflow. 4294967295 passes and 4294967296 is refused.
    if (size >= (uint64_t(1) << 32)) return false;
    ++i;
  }
  if (i == 0) return false;
  // Only white space may follow the digits, which lets a line ending in "\r" through.
  for (; i < rest.size(); ++i) {
    if (!IsSpace(rest[i])) return false;
  }
  // This is a view into the caller's text, which has to outlive the column.
  column->name = name;
  column->size = static_cast<uint32_t>(size);
  return true;
}

}  // namespace

// Gives null for a type outside the three, so a column that is to be formatted must have one of
// them.
const char* PSVTypeName(uint32_t type) {
  switch (type) {
    case PSV_STRING:
      return "STRING";
    case PSV_DEC:
      return "DEC";
    case PSV_HEX:
      return "HEX";
  }
  return nullptr;
}

PSVHeader::PSVHeader(PSVHeader&& other) noexcept { *this = std::move(other); }

PSVHeader& PSVHeader::operator=(PSVHeader&& other) noexcept {
  if (this == &other) return *this;
  entries_ = std::move(other.entries_);
  hasColumns_ = other.hasColumns_;
  // The views point into the block; rebuild them over the moved block.
  std::vector<std::string> names;
  // The names are copied while the old block still exists. A short string keeps its characters
  // inside the object, so views would not survive even a move of the block.
  for (const auto& c : other.columns_) names.emplace_back(c.name);
  columns_ = std::move(other.columns_);
  block_.clear();
  if (!columns_.empty()) Repack(std::move(names));
  // Leaves the source as an empty header without views into a block it no longer has.
  other.columns_.clear();
  other.block_.clear();
  other.hasColumns_ = false;
  other.entries_.Clear();
  return *this;
}

bool PSVHeader::IsValidColumnName(std::string_view name) {
  if (name.empty() || IsSpace(name.front()) || IsSpace(name.back())) return false;
  return name.find_first_of("!:|") == std::string_view::npos;
}

bool PSVHeader::ParseLine(const char* line) {
  if (line[0] == '#') {
    // Lines with "##" carry entries, while a single "#" is a plain comment and is accepted unread.
    if (line[1] == '#') return entries_.ParseLine(line);
    return true;
  }
  // A header takes one column line; a second is an error until ClearColumns is called. A line that
  // fails to parse is cleared again below, so another can be tried.
  if (hasColumns_) return false;
  block_ = line;
  hasColumns_ = true;
  if (!ParseColumns()) {
    ClearColumns();
    return false;
  }
  return true;
}

bool PSVHeader::ParseColumns() {
  columns_.clear();
  std::string_view text = block_;
  // A trailing "\r" or blanks belong to the last declaration's white space.
  uint32_t index = 0;
  for (;;) {
    size_t bar = text.find('|');
    PSVColumn column;
    // Without a bar the substr takes the rest of the text. After a trailing bar, as in "A!DEC:4|",
    // an empty declaration remains and fails the whole line.
    if (!ParseDeclaration(text.substr(0, bar), &column)) return false;
    column.index = index++;
    columns_.push_back(column);
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return true;
}

// Needs one owned name per column, in column order, since the old block is wiped first. Views are
// set only when the block is complete, because appending may move its characters. "Region" and
// "Key" get offsets 0 and 7 in a block of 11 bytes.
void PSVHeader::Repack(std::vector<std::string> names) {
  block_.clear();
  std::vector<size_t> offsets;
  for (const auto& n : names) {
    offsets.push_back(block_.size());
    block_.append(n).push_back('\0');
  }
  for (size_t i = 0; i < columns_.size(); ++i)
    columns_[i].name = std::string_view(block_.data() + offsets[i], names[i].size());
}

int PSVHeader::AddColumn(std::string_view name, uint32_t type, uint32_t size) {
  for (const auto& c : columns_) {
    if (c.name == name) return -1;
  }
  std::vector<std::string> names;
  for (const auto& c : columns_) names.emplace_back(c.name);
  // The new column is pushed without a name and gets it from Repack. Copying it here first also
  // covers a name that points into block_.
  names.emplace_back(name);
  PSVColumn column;
  column.type = type;
  column.size = size;
  column.index = static_cast<uint32_t>(columns_.size());
  columns_.push_back(column);
  Repack(std::move(names));
  hasColumns_ = true;
  return static_cast<int>(column.index);
}

void PSVHeader::ClearColumns() {
  columns_.clear();
  block_.clear();
  hasColumns_ = false;
}

void PSVHeaderWriter::Reset(const PSVHeader* header) {
  header_ = header;
  columnLineDone_ = false;
  nextEntry_ = 0;
}

// Returns null at the end. The text lives in line_, which the next call overwrites, so use or copy
// each line before asking for another.
const char* PSVHeaderWriter::NextLine() {
  if (!header_) return nullptr;
  if (!columnLineDone_) {
    columnLineDone_ = true;
    return FormatColumnLine();
  }
  const auto& entries = header_->Entries().Entries();
  if (nextEntry_ < entries.size()) return FormatCommentLine(entries[nextEntry_++]);
  return nullptr;
}

const char* PSVHeaderWriter::FormatColumnLine() {
  // 32 spare bytes per column cover the separators, a type of up to 6 letters and a size of up to
  // 10 digits, so the line is built without growing.
  size_t need = 16;
  for (const auto& c : header_->Columns()) need += c.name.size() + 32;
  line_.clear();
  line_.reserve(need);
  bool first = true;
  for (const auto& c : header_->Columns()) {
    if (!first) line_ += '|';
    first = false;
    line_.append(c.name).append("!").append(PSVTypeName(c.type)).append(":").append(std::to_string(c.size));
  }
  return line_.c_str();
}

const char* PSVHeaderWriter::FormatCommentLine(const ConfigEntry& entry) {
  line_.clear();
  line_.append("## ").append(entry.name).append(" =");
  for (const auto& v : entry.values) line_.append(" ").append(v);
  return line_.c_str();
}

// Accepts digits only, so "-1" and "12a" fail, and value is left untouched on failure.
bool GetConfigNumber(const ConfigEntries& entries, const char* name, uint64_t* value, uint32_t index) {
  const ConfigEntry* e = entries.Find(name);
  if (!e || index >= e->values.size()) return false;
  const std::string& text = e->values[index];
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// Zero stands for a missing or malformed entry as well as for a real zero.
uint64_t GetSequenceNumber(const PSVHeader& header) {
  uint64_t seqn = 0;
  return GetConfigNumber(header.Entries(), "seqn", &seqn, 0) ? seqn : 0;
}

}  // namespace kavo
