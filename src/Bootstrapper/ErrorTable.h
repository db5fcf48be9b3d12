#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Bootstrapper {

// Reads one stored error table in place: a tag, the codes in ascending order, a
// directory of locales and, per locale, one text per code. Every offset is
// checked against the table's size when the reader is made; a damaged table
// answers no text at all, and Error() says what is wrong.
class ErrorTable {
 public:
  ErrorTable(const unsigned char* table, size_t size);

  // Makes the locale whose four letters start `code` current (case-sensitive).
  bool SetLocale(const std::string& code);
  // The code's text in `locale` (the current locale when null); null when there
  // is no such locale or code.
  const char* GetMessage(int32_t code, const char* locale = nullptr) const;

  bool Valid() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  static constexpr size_t kTagSize = 4;
  static constexpr size_t kHeaderSize = 12;
  static constexpr size_t kDirectoryEntrySize = 8;

 private:
  const unsigned char* FindBlock(const std::string& code) const;
  uint32_t U32(size_t offset) const;
  bool Validate();

  std::map<int32_t, size_t> codeIndex_;
  const unsigned char* table_;
  size_t size_;
  const unsigned char* current_ = nullptr;
  const unsigned char* directory_ = nullptr;
  size_t localeCount_ = 0;
  size_t codeCount_ = 0;
  std::string error_;
};

}  // namespace Bootstrapper
