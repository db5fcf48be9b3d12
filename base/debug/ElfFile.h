#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::Debug {

// The function symbols of an ELF file on disk, read through a private
// read-only mapping: no allocation, so it may run while the process crashes.
// Uses the full symbol table when the file has one, else the dynamic one.
class ElfFile {
 public:
  ElfFile() = default;
  ~ElfFile() { Close(); }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  bool Open(const char* path);
  // Reads an image already in memory, which must outlive this object.
  bool OpenBytes(const void* data, size_t size);
  void Close();
  bool IsOpen() const { return data_ != nullptr; }

  struct Symbol {
    const char* name = nullptr;
    uint64_t start = 0;  // link-time address
    uint64_t size = 0;
  };
  // The function whose range holds a link-time address.
  bool Find(uint64_t address, Symbol* symbol) const;

  // The first function symbol of that name.
  bool FindByName(const char* name, Symbol* symbol) const;

  // Calls visit(context, symbol) for every named function symbol.
  void ForEachFunction(void (*visit)(void* context, const Symbol& symbol), void* context) const;

 private:
  struct Table {
    const void* symbols = nullptr;
    size_t count = 0;
    const char* strings = nullptr;
    size_t stringSize = 0;
  };
  bool LoadTable(uint32_t type, Table* table) const;
  const char* NameAt(const Table& table, uint32_t offset) const;

  bool Parse();

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  Table table_;
};

}  // namespace Corvanta::Debug
