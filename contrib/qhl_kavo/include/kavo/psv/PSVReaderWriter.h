#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kavo/psv/PSVField.h"
#include "kavo/psv/PSVHeader.h"

namespace kavo {
namespace internal {

struct PSVCell {
  const char* text = nullptr;
  size_t length = 0;
};

// Results of the line parsers.
enum PSVLineKind : int {
  PSV_LINE_DATA = 0,
  PSV_LINE_HEADER = 1,
  PSV_LINE_ERROR = 2,
};

// The line parser and column binder shared by every table type.
class PSVReaderWriterBase {
 public:
  PSVReaderWriterBase() = default;
  virtual ~PSVReaderWriterBase() = default;
  PSVReaderWriterBase(PSVReaderWriterBase&&) noexcept = default;
  PSVReaderWriterBase& operator=(PSVReaderWriterBase&&) noexcept = default;

  // One line: a data row (its cells are set), a header line, or an error.
  int ParseLine(const char* line);
  virtual bool BindColumns() = 0;

  void ReportMissingColumn(const char* column);
  void ReportMissingData(const char* field, int column);
  void ReportBadData(const char* field, int column);
  void ReportIncorrectType(const char* column);

  PSVHeader& Header() { return header_; }
  const PSVHeader& Header() const { return header_; }
  void SetFileName(std::string name) { fileName_ = std::move(name); }
  const std::string& FileName() const { return fileName_; }
  uint32_t LineNumber() const { return lineCount_; }

 protected:
  PSVHeader header_;
  PSVHeaderWriter headerWriter_;
  std::string fileName_ = "(unknown)";
  uint32_t lineCount_ = 0;
  std::vector<PSVCell> cells_;
  std::string rowBuffer_;
  bool columnsBuilt_ = false;
};

// Reads the next "\n"-ended line (the last one may lack it); false at the end.
bool ReadPSVLine(std::istream& in, std::string* line);
bool IsBlankLine(const std::string& line);
void LogPostHeaderHookFailed();

}  // namespace internal

template <typename Entry>
class PSVReaderWriter : public internal::PSVReaderWriterBase {
 public:
  using PostHeaderHook = std::function<bool(const PSVHeader&)>;
  using PreWriteHook = std::function<void(PSVHeader&)>;
  using Getter = typename internal::PSVFieldGetSet<Entry>::Getter;
  using Setter = typename internal::PSVFieldGetSet<Entry>::Setter;

  template <typename Value>
  void AddField(const char* name, Value Entry::*member, uint32_t flags, Value defaultValue = Value()) {
    fields_.push_back(std::make_unique<internal::PSVField<Entry, Value>>(name, member, flags, std::move(defaultValue)));
  }
  void AddGetSetField(const char* name, Getter get, Setter set, uint32_t flags, std::string defaultText = {}) {
    fields_.push_back(std::make_unique<internal::PSVFieldGetSet<Entry>>(name, std::move(get), std::move(set), flags,
                                                                        std::move(defaultText)));
  }
  void AddPostHeaderHook(PostHeaderHook hook) { postHeaderHooks_.push_back(std::move(hook)); }
  void AddPreWriteHook(PreWriteHook hook) { preWriteHooks_.push_back(std::move(hook)); }

  bool BindColumns() override {
    for (auto& f : fields_) f->boundIndex = -1;
    for (const PSVColumn& column : header_.Columns()) {
      for (auto& f : fields_) {
        if (f->boundIndex != -1 || f->Name() != column.name) continue;
        if (!f->AcceptsColumn(column)) {
          ReportIncorrectType(std::string(column.name).c_str());
          return false;
        }
        f->boundIndex = static_cast<int>(column.index);
        break;
      }
    }
    for (auto& f : fields_) {
      if (f->boundIndex == -1 && f->MustHaveColumn()) {
        ReportMissingColumn(f->Name().c_str());
        return false;
      }
    }
    std::stable_sort(fields_.begin(), fields_.end(),
                     [](const auto& a, const auto& b) { return a->boundIndex < b->boundIndex; });
    cells_.assign(header_.Columns().size(), internal::PSVCell{});
    return true;
  }

  int ParseRow(const char* line, Entry& entry) {
    int kind = ParseLine(line);
    if (kind != internal::PSV_LINE_DATA) return kind;
    if (RunHeaderHooks() != 1) return internal::PSV_LINE_ERROR;
    ++dataRows_;
    const auto& columns = header_.Columns();
    for (auto& f : fields_) {
      if (f->boundIndex < 0) continue;
      const internal::PSVCell& cell = cells_[static_cast<size_t>(f->boundIndex)];
      if (cell.length == 0 && (f->Flags() & PSV_REQUIRED)) {
        ReportMissingData(f->Name().c_str(), f->boundIndex);
        return internal::PSV_LINE_ERROR;
      }
      if (!f->Parse(cell.text, cell.length, columns[static_cast<size_t>(f->boundIndex)], entry)) {
        ReportBadData(f->Name().c_str(), f->boundIndex);
        return internal::PSV_LINE_ERROR;
      }
    }
    return internal::PSV_LINE_DATA;
  }

  // Runs the post-header hooks once: 1 done, 2 a hook failed.
  int RunHeaderHooks() {
    if (hooksRun_) return 1;
    for (auto& hook : postHeaderHooks_) {
      if (!hook(header_)) {
        internal::LogPostHeaderHookFailed();
        return 2;
      }
    }
    hooksRun_ = true;
    return 1;
  }

  bool Parse(std::istream& in, std::list<Entry>& rows) {
    header_.ClearColumns();
    hooksRun_ = false;
    lineCount_ = 0;
    dataRows_ = 0;
    std::string line;
    while (internal::ReadPSVLine(in, &line)) {
      if (internal::IsBlankLine(line)) continue;
      Entry entry{};
      int kind = ParseRow(line.c_str(), entry);
      if (kind == internal::PSV_LINE_ERROR) return false;
      if (kind == internal::PSV_LINE_DATA) rows.push_back(std::move(entry));
    }
    return RunHeaderHooks() == 1;
  }

  bool Write(std::ostream& out, const std::list<Entry>& rows) {
    columnsBuilt_ = false;
    hooksRun_ = false;
    dataRows_ = 0;
    bool anyOptional = false;
    for (auto& f : fields_) anyOptional |= !f->MustHaveColumn();
    if (anyOptional) {
      for (auto& f : fields_) f->seen = false;
      for (const Entry& row : rows) {
        for (auto& f : fields_) {
          if (!f->MustHaveColumn() && !f->seen && !f->IsDefault(row)) f->seen = true;
        }
      }
    }
    header_.ClearColumns();
    for (auto& f : fields_) {
      f->boundIndex = -1;
      if (f->MustHaveColumn() || f->seen)
        f->boundIndex = header_.AddColumn(f->Name(), f->GetColumnType(), f->GetColumnSize());
    }
    for (auto& hook : preWriteHooks_) hook(header_);
    columnsBuilt_ = true;
    headerWriter_.Reset(&header_);
    while (const char* headerLine = headerWriter_.NextLine()) out << headerLine << '\n';
    for (const Entry& row : rows) {
      std::string_view text = FormatRow(row);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    return static_cast<bool>(out);
  }

  // The row of the bound fields, "|"-separated, with its newline; valid
  // until the next call. The buffer grows by half again when it is short.
  std::string_view FormatRow(const Entry& row) {
    const auto& columns = header_.Columns();
    size_t length = 0;
    bool first = true;
    for (auto& f : fields_) {
      if (f->boundIndex < 0) continue;
      length += (first ? 0 : 1) + f->Format(nullptr, 0, columns[static_cast<size_t>(f->boundIndex)], row);
      first = false;
    }
    if (rowBuffer_.size() < length + 2) rowBuffer_.resize((length * 3 + 6) / 2);
    size_t at = 0;
    first = true;
    for (auto& f : fields_) {
      if (f->boundIndex < 0) continue;
      if (!first) rowBuffer_[at++] = '|';
      first = false;
      at += f->Format(&rowBuffer_[at], rowBuffer_.size() - at, columns[static_cast<size_t>(f->boundIndex)], row);
    }
    rowBuffer_[at++] = '\n';
    return std::string_view(rowBuffer_.data(), at);
  }

  uint32_t DataRowCount() const { return dataRows_; }

 private:
  std::vector<std::unique_ptr<internal::PSVFieldBase<Entry>>> fields_;
  std::vector<PostHeaderHook> postHeaderHooks_;
  std::vector<PreWriteHook> preWriteHooks_;
  bool hooksRun_ = false;
  uint32_t dataRows_ = 0;
};

// A table held as a list of rows in file order.
template <typename Entry>
class SimpleManifest {
 public:
  virtual ~SimpleManifest() = default;

  bool ReadFile(const std::string& path);
  // Written under a temporary name, flushed to disk and renamed into place
  // (the folder flushed too), so that neither a reader nor a crash ever
  // leaves half a table, and a failed write leaves the old one.
  bool WriteFile(const std::string& path);
  bool Write(std::ostream& out) { return rw_.Write(out, rows); }
  bool Parse(std::istream& in) { return rw_.Parse(in, rows); }
  // As Parse, naming the input in messages (null: unnamed).
  bool Read(std::istream& in, const char* fileName) {
    rw_.SetFileName(fileName ? fileName : "(unknown)");
    return rw_.Parse(in, rows);
  }

  PSVReaderWriter<Entry>& ReaderWriter() { return rw_; }
  const PSVHeader& Header() const { return rw_.Header(); }

  std::list<Entry> rows;

 protected:
  PSVReaderWriter<Entry> rw_;
};

namespace internal {
// Opens path for reading into a string stream; logs and returns false when it cannot.
bool ReadManifestFile(const std::string& path, std::string* text);
// Writes text to path through a temporary file and a rename; logs failures.
bool WriteManifestFile(const std::string& path, const std::string& text);
}  // namespace internal

}  // namespace kavo

#include <sstream>

namespace kavo {

template <typename Entry>
bool SimpleManifest<Entry>::ReadFile(const std::string& path) {
  std::string text;
  if (!internal::ReadManifestFile(path, &text)) return false;
  rw_.SetFileName(path);
  std::istringstream in(text);
  return rw_.Parse(in, rows);
}

template <typename Entry>
bool SimpleManifest<Entry>::WriteFile(const std::string& path) {
  std::ostringstream out;
  if (!rw_.Write(out, rows)) return false;
  return internal::WriteManifestFile(path, out.str());
}

}  // namespace kavo
