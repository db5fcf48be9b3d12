/*
 * Checks a stored table once and then answers lookups directly from its bytes. The header holds
 * the locale count at offset 4 and the code count at 8; the codes, the locale directory and the
 * text blocks follow. The bytes are not copied, so they must outlive the reader and the texts it
 * returns.
 */
#include "src/Bootstrapper/ErrorTable.h"

#include <cstring>

namespace Bootstrapper {

ErrorTable::ErrorTable(const unsigned char* table, size_t size) : table_(table), size_(size) {
  // Validation may fail after codes were indexed. Emptying the index and the locale count makes
  // later lookups find nothing.
  if (!Validate()) {
    codeIndex_.clear();
    directory_ = nullptr;
    localeCount_ = 0;
    return;
  }
  SetLocale("enUS");
}

uint32_t ErrorTable::U32(size_t offset) const {
  const unsigned char* p = table_ + offset;
  // The top byte is cast before its shift, since as a signed int a value of 128 or more would
  // overflow.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool ErrorTable::Validate() {
  auto fail = [this](const std::string& what) {
    error_ = what;
    return false;
  };
  if (!table_ || size_ < kHeaderSize) return fail("table shorter than its header");
  // Both counts are widened to 64 bits so that the products and sums below cannot wrap past the
  // size check.
  const uint64_t locales = U32(4);
  const uint64_t codes = U32(8);
  const uint64_t directory = kHeaderSize + 4 * codes;
  if (directory + kDirectoryEntrySize * locales > size_) return fail("codes and locale directory run past the end");
  for (size_t i = 0; i < codes; ++i) codeIndex_[static_cast<int32_t>(U32(kHeaderSize + 4 * i))] = i;
  // A repeated code overwrites its map entry, leaving fewer entries than codes.
  if (codeIndex_.size() != codes) return fail("a code is listed twice");
  for (size_t l = 0; l < locales; ++l) {
    const uint64_t block = U32(directory + kDirectoryEntrySize * l + 4);
    if (block + 4 * codes > size_) return fail("a locale block runs past the end");
    for (size_t i = 0; i < codes; ++i) {
      // Text offsets count from the start of their block, not of the table.
      const uint64_t text = block + U32(block + 4 * i);
      if (text >= size_ || !std::memchr(table_ + text, '\0', size_ - text)) return fail("a text runs past the end");
    }
  }
  directory_ = table_ + directory;
  localeCount_ = locales;
  codeCount_ = codes;
  return true;
}

const unsigned char* ErrorTable::FindBlock(const std::string& code) const {
  if (code.size() < 4) return nullptr;
  for (size_t l = 0; l < localeCount_; ++l) {
    const unsigned char* entry = directory_ + kDirectoryEntrySize * l;
    if (std::memcmp(entry, code.data(), 4) == 0) return table_ + U32(static_cast<size_t>(entry - table_) + 4);
  }
  return nullptr;
}

bool ErrorTable::SetLocale(const std::string& code) {
  const unsigned char* block = FindBlock(code);
  if (!block) return false;
  current_ = block;
  return true;
}

const char* ErrorTable::GetMessage(int32_t code, const char* locale) const {
  const unsigned char* block = locale ? FindBlock(locale) : current_;
  auto it = codeIndex_.find(code);
  if (!block || it == codeIndex_.end()) return nullptr;
  const size_t blockOffset = static_cast<size_t>(block - table_);
  return reinterpret_cast<const char*>(block + U32(blockOffset + 4 * it->second));
}

}  // namespace Bootstrapper
