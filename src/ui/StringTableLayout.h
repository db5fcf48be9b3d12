#pragma once

#include <cstddef>
#include <cstdint>

// The binary string table ("Strings.bin"): all integers little-endian, all texts
// NUL-terminated UTF-8, all offsets from the file start unless noted.
namespace Bootstrapper::strings_layout {

constexpr size_t kLanguageIdsOffset = 8;    // u32
constexpr size_t kDisplayNamesOffset = 12;  // u32
constexpr size_t kFontListsOffset = 16;     // u32
constexpr size_t kKeyCount = 20;            // u32
constexpr size_t kLocaleCount = 24;         // u16
constexpr size_t kAliasCount = 26;          // u16
constexpr size_t kHeaderSize = 28;          // locale records follow

// Locale record, 16 bytes.
constexpr size_t kRecordSize = 16;
constexpr size_t kRecordTextTable = 0;  // u32
constexpr size_t kRecordCode = 4;       // 4 characters and a NUL
constexpr size_t kRecordRegion = 9;     // up to 2 characters and a NUL
constexpr size_t kRecordDecimalComma = 12;
constexpr size_t kRecordFirstLanguage = 13;
constexpr size_t kRecordLanguageCount = 14;

constexpr size_t kAliasSize = 8;  // 4 characters of alias, 4 of target, no NUL
constexpr size_t kCodeLength = 4;

// Key-name offsets and text-table entries are u16, so key names start within
// the first 64 KiB of the file and texts within 64 KiB of their table.
constexpr size_t kOffset16Limit = 0x10000;

}  // namespace Bootstrapper::strings_layout
