/*
 * Names the function at an address from a sorted table of function starts that grows as lookups
 * miss. A call first finds the loaded segment that holds the address, then searches the table; on
 * a miss it loads that segment's symbols from the image file and searches once more. Names are
 * demangled on first use and kept in the same pool as the mangled ones. The table, pool and
 * demangler child are shared by the whole process, and one mutex is held until the name is copied
 * out.
 */
#include "base/debug/SymbolizeAddress.h"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/debug/DemanglerChild.h"
#include "base/debug/ElfFile.h"
#include "base/debug/SafeFormat.h"

namespace Corvanta::Debug {
namespace {

constexpr size_t kPoolBlockBytes = 64 * 1024;

struct Entry {
  uintptr_t address;
  uintptr_t end;          // one past the function; 0 for a segment's closing entry
  const char* name;       // null for a closing entry
  const char* demangled;  // filled on first use
};

// Names live in 64 KiB blocks filled one after the other, not one allocation each.
class StringPool {
 public:
  // Returned pointers stay valid while later names are added, since a block is never moved or
  // resized; Clear ends them all.
  const char* Intern(const char* text, size_t length) {
    if (length + 1 > kPoolBlockBytes) {
      // A name longer than a block gets a block of its own.
      auto& block = blocks_.emplace_back(new char[length + 1]);
      memcpy(block.get(), text, length);
      block[length] = '\0';
      return block.get();
    }
    if (blocks_.empty() || used_ + length + 1 > kPoolBlockBytes) {
      current_ = blocks_.emplace_back(new char[kPoolBlockBytes]).get();
      used_ = 0;
    }
    char* copy = current_ + used_;
    memcpy(copy, text, length);
    copy[length] = '\0';
    used_ += length + 1;
    return copy;
  }
  void Clear() {
    blocks_.clear();
    current_ = nullptr;
    used_ = 0;
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* current_ = nullptr;
  size_t used_ = 0;
};

struct SymbolTable {
  std::mutex mutex;
  std::vector<Entry> entries;  // sorted by address
  StringPool pool;
  std::set<std::pair<std::string, uintptr_t>> loadedSegments;
  DemanglerChild demangler;
};

SymbolTable& Table() {
  static SymbolTable* table = new SymbolTable;  // used until the very end of the process
  return *table;
}

struct Segment {
  std::string path;
  uintptr_t bias = 0;
  uintptr_t start = 0;
  uintptr_t end = 0;
};

struct FindSegment {
  uintptr_t address;
  Segment* segment;
  bool found;
};

int FindSegmentIn(dl_phdr_info* info, size_t, void* raw) {
  auto* f = static_cast<FindSegment*>(raw);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    // Comparing the distance from the start avoids an end address that could overflow.
    if (f->address < start || f->address - start >= ph.p_memsz) continue;
    if (info->dlpi_name && info->dlpi_name[0]) {
      f->segment->path = info->dlpi_name;
    } else {
      // The loader gives the main program an empty name, so its path comes from the kernel.
      char self[4096];
      ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
      if (n <= 0) return 1;
      f->segment->path.assign(self, size_t(n));
    }
    f->segment->bias = info->dlpi_addr;
    f->segment->start = start;
    f->segment->end = start + ph.p_memsz;
    // The kernel's vDSO has a name without a slash and no file to read, so it counts as not found.
    f->found = f->segment->path[0] == '/';
    return 1;
  }
  return 0;
}

// The candidate is the last entry at or below the address, one step before what upper_bound
// returns. With functions at 0x1000 to 0x1040 and from 0x1080, address 0x1044 picks the first and
// is refused, being past its end.
const Entry* Lookup(const SymbolTable& table, uintptr_t address) {
  auto it = std::upper_bound(table.entries.begin(), table.entries.end(), address,
                             [](uintptr_t a, const Entry& e) { return a < e.address; });
  if (it == table.entries.begin()) return nullptr;
  const Entry& e = *--it;
  // An address past its function's end is in no function: padding, or code
  // of a symbol the tables do not list.
  if (!e.name || !*e.name || (e.end && address >= e.end)) return nullptr;
  return &e;
}

struct Collect {
  const Segment* segment;
  SymbolTable* table;
  std::vector<Entry>* added;
};

void CollectSymbol(void* raw, const ElfFile::Symbol& symbol) {
  auto* c = static_cast<Collect*>(raw);
  uintptr_t start = c->segment->bias + uintptr_t(symbol.start);
  // A file lists the functions of all its segments; keeping only this segment's stops the load of
  // another one from adding them twice.
  if (start < c->segment->start || start >= c->segment->end) return;
  const char* name = c->table->pool.Intern(symbol.name, strlen(symbol.name));
  // A symbol without a size gets end 0 and so reaches up to the next entry.
  c->added->push_back(Entry{start, symbol.size ? start + uintptr_t(symbol.size) : 0, name, nullptr});
}

void LoadImageSymbols(SymbolTable& table, const Segment& segment) {
  // Recorded before the file is opened, so neither an unreadable file nor a repeated miss causes a
  // second load until the tables are released.
  if (!table.loadedSegments.emplace(segment.path, segment.start).second) return;
  ElfFile file;
  if (!file.Open(segment.path.c_str())) return;
  std::vector<Entry> added;
  Collect c{&segment, &table, &added};
  file.ForEachFunction(CollectSymbol, &c);
  // Without the closing entry, a last function of unknown size would claim addresses beyond the
  // segment and hide the miss that loads the next one.
  added.push_back(Entry{segment.end, 0, nullptr, nullptr});
  auto byAddress = [](const Entry& a, const Entry& b) { return a.address < b.address; };
  std::sort(added.begin(), added.end(), byAddress);
  size_t middle = table.entries.size();
  table.entries.insert(table.entries.end(), added.begin(), added.end());
  // Both halves are sorted, so a merge restores the order that Lookup's binary search needs.
  std::inplace_merge(table.entries.begin(), table.entries.begin() + ptrdiff_t(middle), table.entries.end(), byAddress);
}

const char* Demangled(SymbolTable& table, Entry& entry) {
  if (entry.demangled) return entry.demangled;
  const char* name = entry.name;
  if (name[0] != '_' || name[1] != 'Z') return entry.demangled = name;
  if (!table.demangler.Running() && !table.demangler.Start()) return name;  // tried again next time
  // One buffer serves all calls, so the caller must hold the table's mutex.
  static char line[kMaxDemangleLine + 1];
  if (!table.demangler.Demangle(name, line, sizeof line)) return name;
  return entry.demangled = strcmp(line, name) == 0 ? name : table.pool.Intern(line, strlen(line));
}

}  // namespace

void SymbolizeAddress(uintptr_t address, char* buffer, size_t size, uint32_t* offset, char* file, size_t fileSize,
                      bool clearFileOnFailure, uint32_t* line) {
  if (!buffer || !size) return;
  buffer[0] = '\0';
  if (file && fileSize) file[0] = '\0';
  SymbolTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  Segment segment;
  FindSegment find{address, &segment, false};
  dl_iterate_phdr(FindSegmentIn, &find);
  if (!find.found) return;
  const Entry* entry = Lookup(table, address);
  if (!entry) {
    LoadImageSymbols(table, segment);
    entry = Lookup(table, address);
  }
  if (!entry) {
    if (offset) *offset = 0;
    if (line) *line = 0;
    if (clearFileOnFailure && file && fileSize) file[0] = '\0';
    return;
  }
  if (offset) *offset = uint32_t(address - entry->address);
  if (line) *line = 0;
  SafeCopy(buffer, size, Demangled(table, const_cast<Entry&>(*entry)));
}

// Entries point into the pool, so both are cleared under one lock; with loadedSegments emptied
// too, the next lookup loads its segment afresh.
void ReleaseSymbolTables() {
  SymbolTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.entries.clear();
  table.entries.shrink_to_fit();
  table.loadedSegments.clear();
  table.pool.Clear();
  table.demangler.Stop();
}

}  // namespace Corvanta::Debug
