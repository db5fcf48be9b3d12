/*
 * Looks up function symbols in a 64-bit little-endian ELF image, reading its tables in place
 * rather than copying them. Open maps a file and OpenBytes borrows memory; both hand over to
 * Parse, which picks one symbol table and closes the object again if none is usable. Find and
 * ForEachFunction then scan that table from the start. Names handed out point into the image, so
 * they die with Close or the next open.
 */
#include "base/debug/ElfFile.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace Corvanta::Debug {

bool ElfFile::Open(const char* path) {
  Close();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Parse reads the ELF header without a length check of its own, so shorter files are turned away
  // here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) < sizeof(Elf64_Ehdr)) {
    close(fd);
    return false;
  }
  void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return false;
  data_ = static_cast<const uint8_t*>(map);
  size_ = size_t(st.st_size);
  // Set before Parse, whose failure path calls Close and must unmap.
  mapped_ = true;
  return Parse();
}

bool ElfFile::OpenBytes(const void* data, size_t size) {
  Close();
  if (!data || size < sizeof(Elf64_Ehdr)) return false;
  data_ = static_cast<const uint8_t*>(data);
  size_ = size;
  return Parse();
}

bool ElfFile::Parse() {
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(data_);
  if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_ident[EI_DATA] != ELFDATA2LSB || (!LoadTable(SHT_SYMTAB, &table_) && !LoadTable(SHT_DYNSYM, &table_))) {
    Close();
    return false;
  }
  return true;
}

void ElfFile::Close() {
  if (data_ && mapped_) munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  mapped_ = false;
  size_ = 0;
  table_ = Table{};
}

bool ElfFile::LoadTable(uint32_t type, Table* table) const {
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(data_);
  // Section headers are checked against the file in 64-bit arithmetic before use.
  uint64_t shoff = header->e_shoff, shnum = header->e_shnum, shentsize = header->e_shentsize;
  // Tables are read in place, so they must be aligned as the format lays them out.
  if (!shoff || shoff % 8 || shentsize != sizeof(Elf64_Shdr) || shoff > size_ || shnum > (size_ - shoff) / shentsize)
    return false;
  // The count test above divides instead of multiplying, so it cannot overflow: with 1000 bytes
  // and a table at 808, 192 remain, room for three 64-byte headers.
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(data_ + shoff);
  for (uint64_t i = 0; i < shnum; ++i) {
    const Elf64_Shdr& s = sections[i];
    if (s.sh_type != type || s.sh_entsize != sizeof(Elf64_Sym) || s.sh_link >= shnum || s.sh_offset % 8) continue;
    const Elf64_Shdr& str = sections[s.sh_link];
    // Subtracting from size_ avoids a sum of offset and size that could wrap past 64 bits.
    if (s.sh_offset > size_ || s.sh_size > size_ - s.sh_offset || str.sh_offset > size_ ||
        str.sh_size > size_ - str.sh_offset)
      continue;
    table->symbols = data_ + s.sh_offset;
    // A partial last entry is dropped: 100 bytes hold four 24-byte symbols.
    table->count = size_t(s.sh_size / sizeof(Elf64_Sym));
    table->strings = reinterpret_cast<const char*>(data_ + str.sh_offset);
    table->stringSize = size_t(str.sh_size);
    // An empty table counts as a failure, which lets Parse fall back from the full table to the
    // dynamic one.
    return table->count > 0;
  }
  return false;
}

const char* ElfFile::NameAt(const Table& table, uint32_t offset) const {
  if (!offset || offset >= table.stringSize) return nullptr;
  // The name must end inside the string table.
  if (!memchr(table.strings + offset, '\0', table.stringSize - offset)) return nullptr;
  return table.strings + offset;
}

bool ElfFile::Find(uint64_t address, Symbol* symbol) const {
  if (!data_) return false;
  const auto* syms = static_cast<const Elf64_Sym*>(table_.symbols);
  const Elf64_Sym* best = nullptr;
  for (size_t i = 0; i < table_.count; ++i) {
    const Elf64_Sym& s = syms[i];
    unsigned type = ELF64_ST_TYPE(s.st_info);
    // Skipping starts above the address keeps the subtraction below from wrapping.
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_value > address) continue;
    // Only a symbol whose range holds the address names it: in a stripped
    // library the nearest exported symbol below is usually someone else.
    bool holds = s.st_size ? address - s.st_value < s.st_size : address == s.st_value;
    // Where ranges overlap, the highest start wins: 0x1048 lies in both 0x1000+0x100 and
    // 0x1040+0x10, and the second is taken. Equal starts keep the earlier entry.
    if (!holds || (best && s.st_value <= best->st_value) || !NameAt(table_, s.st_name)) continue;
    best = &s;
  }
  if (!best) return false;
  symbol->name = NameAt(table_, best->st_name);
  symbol->start = best->st_value;
  symbol->size = best->st_size;
  return true;
}

bool ElfFile::FindByName(const char* name, Symbol* symbol) const {
  struct Search {
    const char* name;
    Symbol* found;
    bool done;
  } search{name, symbol, false};
  ForEachFunction(
      [](void* raw, const Symbol& s) {
        auto* search = static_cast<Search*>(raw);
        // The walk cannot be stopped early, so done keeps later duplicates from replacing the
        // first match.
        if (!search->done && strcmp(s.name, search->name) == 0) {
          *search->found = s;
          search->done = true;
        }
      },
      &search);
  return search.done;
}

void ElfFile::ForEachFunction(void (*visit)(void*, const Symbol&), void* context) const {
  if (!data_) return;
  const auto* syms = static_cast<const Elf64_Sym*>(table_.symbols);
  for (size_t i = 0; i < table_.count; ++i) {
    const Elf64_Sym& s = syms[i];
    unsigned type = ELF64_ST_TYPE(s.st_info);
    // Unlike Find, this also passes over functions at address 0.
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || !s.st_value) continue;
    const char* name = NameAt(table_, s.st_name);
    if (!name || !*name) continue;
    visit(context, Symbol{name, s.st_value, s.st_size});
  }
}

}  // namespace Corvanta::Debug
