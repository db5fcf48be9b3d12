#include "base/debug/StackWalk.h"

// The generic (not local-only) interface: the walk runs over an address space
// of our own, whose accessors never take a lock.
#include <dlfcn.h>
#include <fcntl.h>
#include <libunwind.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/debug/SafeFormat.h"
#include "base/debug/ThreadSuspension.h"

// Exported by the library and used by its own remote unwinders, but not
// declared in its public headers.
extern "C" int _Ux86_64_dwarf_search_unwind_table(unw_addr_space_t space, unw_word_t ip, unw_dyn_info_t* info,
                                                  unw_proc_info_t* procedure, int needUnwindInfo, void* arg);

namespace Corvanta::Debug {
namespace {

// The work one walk may do, a guard against a corrupt stack that loops too:
// far deeper than any real stack that does not repeat (a recursion that does
// is passed over in far fewer steps), and quick enough, in every build, for a
// report of several such threads to keep its time bound.
constexpr uint32_t kMaxSteps = 1u << 18;

// Pointer encodings of an .eh_frame_hdr, the only ones linkers write.
constexpr uint8_t kPcRelativeSigned4 = 0x1b;
constexpr uint8_t kUnsigned4 = 0x03;
constexpr uint8_t kDataRelativeSigned4 = 0x3b;

size_t HeadOf(size_t capacity) {
  // The tail is three quarters, computed as the report format always has.
  size_t tail = size_t(float(capacity) * 0.75f);
  return capacity - tail;
}

void ReadTextFile(const char* path, char* buffer, size_t size) {
  if (!size) return;
  buffer[0] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, buffer, size - 1);
  close(fd);
  if (n <= 0) return;
  buffer[n] = '\0';
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = '\0';
}

bool ReadMemory(uintptr_t address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(size);
}

// The unwind tables of the code at ip. The dynamic loader's lookup
// (dl_iterate_phdr, which the library's own walk uses) takes the loader's
// lock, which a stopped thread may hold; _dl_find_object takes none.
int FindProcedure(unw_addr_space_t space, unw_word_t ip, unw_proc_info_t* procedure, int needUnwindInfo, void* arg) {
  dl_find_object object;
  if (_dl_find_object(reinterpret_cast<void*>(ip), &object) != 0 || !object.dlfo_eh_frame) return -UNW_ENOINFO;
  uintptr_t header = reinterpret_cast<uintptr_t>(object.dlfo_eh_frame);
  uint8_t encodings[4];  // version, frame pointer, count, table
  int32_t frame;
  uint32_t count;
  if (!ReadMemory(header, encodings, sizeof encodings) || encodings[0] != 1 || encodings[1] != kPcRelativeSigned4 ||
      encodings[2] != kUnsigned4 || encodings[3] != kDataRelativeSigned4 ||
      !ReadMemory(header + 4, &frame, sizeof frame) || !ReadMemory(header + 8, &count, sizeof count))
    return -UNW_ENOINFO;
  unw_dyn_info_t info;
  memset(&info, 0, sizeof info);
  info.format = UNW_INFO_FORMAT_REMOTE_TABLE;
  info.start_ip = reinterpret_cast<uintptr_t>(object.dlfo_map_start);
  info.end_ip = reinterpret_cast<uintptr_t>(object.dlfo_map_end);
  info.u.rti.segbase = header;
  info.u.rti.table_data = header + 12;
  // Entries are pairs of 32-bit offsets; the length is counted in words.
  info.u.rti.table_len = count * 8 / sizeof(unw_word_t);
  return _Ux86_64_dwarf_search_unwind_table(space, ip, &info, procedure, needUnwindInfo, arg);
}

void PutProcedure(unw_addr_space_t, unw_proc_info_t*, void*) {}

int NoDynamicList(unw_addr_space_t, unw_word_t*, void*) { return -UNW_ENOINFO; }

// The pages a walk read last. Reads go through the kernel, so a corrupt stack
// never faults the walker; whole pages are copied at a time, since a walk
// reads its stack word after word.
struct PageCache {
  static constexpr size_t kPage = 4096;
  static constexpr size_t kPages = 4;
  uintptr_t pageAddress[kPages] = {};
  bool valid[kPages] = {};
  size_t next = 0;
  alignas(8) uint8_t pages[kPages][kPage];
};

// What a cursor reads: the registers of its first frame and the shared pages.
struct CursorSource {
  const ucontext_t* context;
  PageCache* memory;
};

int AccessMemory(unw_addr_space_t, unw_word_t address, unw_word_t* value, int write, void* arg) {
  if (write) return -UNW_EINVAL;
  PageCache* cache = static_cast<CursorSource*>(arg)->memory;
  uintptr_t page = address & ~uintptr_t(PageCache::kPage - 1);
  size_t offset = address - page;
  if (offset + sizeof *value > PageCache::kPage) return ReadMemory(address, value, sizeof *value) ? 0 : -UNW_EINVAL;
  for (size_t i = 0; i < PageCache::kPages; ++i) {
    if (cache->valid[i] && cache->pageAddress[i] == page) {
      memcpy(value, cache->pages[i] + offset, sizeof *value);
      return 0;
    }
  }
  size_t slot = cache->next;
  cache->next = (slot + 1) % PageCache::kPages;
  cache->valid[slot] = ReadMemory(page, cache->pages[slot], PageCache::kPage);
  cache->pageAddress[slot] = page;
  if (cache->valid[slot]) {
    memcpy(value, cache->pages[slot] + offset, sizeof *value);
    return 0;
  }
  return ReadMemory(address, value, sizeof *value) ? 0 : -UNW_EINVAL;
}

// The general registers in libunwind's numbering.
constexpr int kGeneral[] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
                            REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};

int AccessRegister(unw_addr_space_t, unw_regnum_t reg, unw_word_t* value, int write, void* arg) {
  if (write || reg < 0 || reg > UNW_X86_64_RIP) return -UNW_EBADREG;
  *value = unw_word_t(static_cast<CursorSource*>(arg)->context->uc_mcontext.gregs[kGeneral[reg]]);
  return 0;
}

int NoFloatRegister(unw_addr_space_t, unw_regnum_t, unw_fpreg_t*, int, void*) { return -UNW_EBADREG; }

int NoResume(unw_addr_space_t, unw_cursor_t*, void*) { return -UNW_EINVAL; }

int NoProcedureName(unw_addr_space_t, unw_word_t, char*, size_t, unw_word_t*, void*) { return -UNW_ENOINFO; }

unw_accessors_t g_accessors = {FindProcedure,  PutProcedure,    NoDynamicList, AccessMemory,
                               AccessRegister, NoFloatRegister, NoResume,      NoProcedureName};
std::atomic<unw_addr_space_t> g_space{nullptr};

unw_addr_space_t Space() {
  unw_addr_space_t space = g_space.load(std::memory_order_acquire);
  return space ? space : (PrepareStackWalk(), g_space.load(std::memory_order_acquire));
}

// Deep stacks are recursions: a cycle of frames that repeats, each time the
// same code and the same amount of stack further out. Once a walk has filled
// its list and sees such a cycle, it checks the stack memory ahead for the
// cycle's return addresses (a plain scan, far cheaper than unwinding) and
// starts again from a frame near the end of the recursion, rebuilt from what
// the cycle showed, so that the outermost frames of any stack are reached in
// bounded time. The rebuilt frame must then step exactly as the cycle
// predicts, or the walk goes on frame by frame.
constexpr size_t kMaxPeriod = 32;
constexpr size_t kHistory = 3 * kMaxPeriod + 1;
// A jump is worth making only over this many frames.
constexpr uint64_t kMinJumpFrames = 256;
constexpr int kCalleeSaved[] = {UNW_X86_64_RBX, UNW_X86_64_RBP, UNW_X86_64_R12,
                                UNW_X86_64_R13, UNW_X86_64_R14, UNW_X86_64_R15};
constexpr size_t kSavedCount = sizeof kCalleeSaved / sizeof kCalleeSaved[0];
// Below any address memory can have: a register number, not a stack address.
constexpr uintptr_t kLowestAddress = 4096;

// One stepped frame, with where its callee-saved registers were found: a stack
// address, or (below kLowestAddress) one plus a register number of the first frame.
struct Observed {
  uintptr_t ip = 0;
  uintptr_t sp = 0;
  uintptr_t where[kSavedCount] = {};
};

uintptr_t SaveLocation(unw_cursor_t* cursor, int reg) {
  unw_save_loc_t location;
  if (unw_get_save_loc(cursor, reg, &location) != 0) return 0;
  if (location.type == UNW_SLT_MEMORY) return uintptr_t(location.u.addr);
  if (location.type == UNW_SLT_REG) return uintptr_t(location.u.regnum) + 1;
  return 0;
}

// Stack words read a block at a time, for the scan ahead.
class StackReader {
 public:
  bool Read(uintptr_t address, uintptr_t* value) {
    if (address < base_ || address + sizeof *value > base_ + length_) {
      base_ = address & ~uintptr_t(PageCache::kPage - 1);
      // Page by page, so that a block running off the mapping still brings the pages before.
      iovec local{data_, sizeof data_};
      iovec remote[kPages];
      for (size_t i = 0; i < kPages; ++i)
        remote[i] = iovec{reinterpret_cast<void*>(base_ + i * PageCache::kPage), PageCache::kPage};
      ssize_t n = process_vm_readv(getpid(), &local, 1, remote, kPages, 0);
      length_ = n > 0 ? size_t(n) : 0;
      if (address + sizeof *value > base_ + length_) return false;
    }
    memcpy(value, data_ + (address - base_), sizeof *value);
    return true;
  }

 private:
  static constexpr size_t kPages = 2;
  uintptr_t base_ = 0;
  size_t length_ = 0;
  alignas(8) uint8_t data_[kPages * PageCache::kPage];
};

class Recursion {
 public:
  // Records frame n, which the cursor stands on.
  void Record(uint32_t n, uintptr_t ip, uintptr_t sp, unw_cursor_t* cursor) {
    Observed& o = ring_[n % kHistory];
    o.ip = ip;
    o.sp = sp;
    for (size_t r = 0; r < kSavedCount; ++r) o.where[r] = SaveLocation(cursor, kCalleeSaved[r]);
    if (!recorded_ || n != last_ + 1) first_ = n;
    recorded_ = true;
    last_ = n;
  }

  // The shortest cycle that the last three cycles of frames up to n repeat
  // exactly, with the stack bytes one cycle takes; 0 when there is none.
  size_t FindPeriod(uint32_t n, uintptr_t* cycleBytes) const {
    for (size_t p = 1; p <= kMaxPeriod; ++p) {
      if (n < first_ + 3 * p) break;
      const uintptr_t bytes = At(n).sp - At(n - p).sp;
      if (At(n).sp <= At(n - p).sp) continue;
      bool repeats = true;
      for (size_t k = 0; k < 2 * p && repeats; ++k) {
        const Observed& now = At(n - k);
        const Observed& before = At(n - k - p);
        repeats = now.ip == before.ip && now.sp - before.sp == bytes;
      }
      if (!repeats) continue;
      *cycleBytes = bytes;
      return p;
    }
    return 0;
  }

  // Builds the registers of frame n + cycles * p into `landing` (a copy of
  // `base` otherwise); false when a register's place does not repeat with
  // the cycle or cannot be read.
  bool Land(uint32_t n, size_t p, uintptr_t bytes, uint64_t cycles, unw_cursor_t* cursor, StackReader& reader,
            ucontext_t* landing) const {
    greg_t* g = landing->uc_mcontext.gregs;
    g[REG_RIP] = greg_t(At(n).ip);
    g[REG_RSP] = greg_t(At(n).sp + cycles * bytes);
    for (size_t r = 0; r < kSavedCount; ++r) {
      const uintptr_t now = At(n).where[r], before = At(n - p).where[r], earlier = At(n - 2 * p).where[r];
      uintptr_t value = 0;
      if (now == before && before == earlier) {
        // Not touched by the cycle: the same value all through it.
        unw_word_t word;
        if (unw_get_reg(cursor, kCalleeSaved[r], &word) != 0) return false;
        value = uintptr_t(word);
      } else if (now >= kLowestAddress && before >= kLowestAddress && earlier >= kLowestAddress &&
                 now - before == bytes && before - earlier == bytes) {
        if (!reader.Read(now + cycles * bytes, &value)) return false;
      } else {
        return false;
      }
      g[kGeneral[kCalleeSaved[r]]] = greg_t(value);
    }
    return true;
  }

  // How many whole cycles the stack holds from frame n on: every frame's
  // return address where the cycle puts it (a frame's own address sits just
  // below its stack pointer). Frame n's own cycle counts first.
  uint64_t CountCycles(uint32_t n, size_t p, uintptr_t bytes, StackReader& reader) const {
    for (uint64_t c = 0;; ++c) {
      for (size_t k = 0; k < p; ++k) {
        const Observed& o = At(n - p + k);
        uintptr_t word;
        if (!reader.Read(o.sp + (c + 1) * bytes - sizeof word, &word) || word != o.ip) return c;
      }
    }
  }

  const Observed& At(uint32_t n) const { return ring_[n % kHistory]; }

 private:
  Observed ring_[kHistory];
  uint32_t first_ = 0;
  uint32_t last_ = 0;
  bool recorded_ = false;
};

}  // namespace

void PrepareStackWalk() {
  if (g_space.load()) return;
  unw_addr_space_t space = unw_create_addr_space(&g_accessors, 0);
  if (!space) return;
  // The cache spares a deep stack the parsing of the same unwind entries
  // over and over. Its lock is taken with every signal blocked, so no thread
  // can be stopped by a suspension while it holds it.
  unw_set_caching_policy(space, UNW_CACHE_GLOBAL);
  unw_addr_space_t none = nullptr;
  if (!g_space.compare_exchange_strong(none, space)) unw_destroy_addr_space(space);
}

void KeepHeadAndTail(const StackFrame& frame, uint32_t index, StackFrame* frames, size_t capacity) {
  StackFrame f = frame;
  f.index = index;
  if (index < capacity) {
    frames[index] = f;
    return;
  }
  size_t head = HeadOf(capacity);
  if (head + 1 >= capacity) {
    if (capacity > head) frames[capacity - 1] = f;
    return;
  }
  memmove(&frames[head], &frames[head + 1], (capacity - head - 1) * sizeof(StackFrame));
  frames[capacity - 1] = f;
}

size_t KeepHeadAndTailOf(const StackFrame* walk, size_t count, StackFrame* frames, size_t capacity) {
  if (count <= capacity) {
    memmove(frames, walk, count * sizeof(StackFrame));
    return count;
  }
  const size_t head = HeadOf(capacity), tail = capacity - head;
  const uint32_t depth = walk[count - 1].index + 1;
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i)
    if (walk[i].index < head || walk[i].index + tail >= depth) frames[kept++] = walk[i];
  return kept;
}

__attribute__((noinline)) size_t WalkThreadStack(uint32_t thread, uint32_t skip, StackFrame* frames, size_t capacity,
                                                 uint32_t* cutAfter) {
  if (cutAfter) *cutAfter = 0;
  if (!thread || !capacity) return 0;
  unw_context_t own;  // a ucontext_t on this architecture
  const ucontext_t* context;
  if (thread == CurrentThreadId()) {
    if (unw_getcontext(&own) != 0) return 0;
    context = &own;
    ++skip;  // this function's own frame
  } else {
    context = FindThreadContext(thread);
    if (!context) {
      frames[0] = StackFrame{};
      return 1;
    }
  }
  PageCache memory;
  CursorSource sources[2] = {{context, &memory}, {nullptr, &memory}};
  unw_cursor_t cursors[2];
  unw_cursor_t* cursor = &cursors[0];
  unw_addr_space_t space = Space();
  if (!space || unw_init_remote(cursor, space, &sources[0]) != 0) {
    frames[0] = StackFrame{};
    frames[0].programCounter = uintptr_t(context->uc_mcontext.gregs[REG_RIP]);
    frames[0].stackPointer = uintptr_t(context->uc_mcontext.gregs[REG_RSP]);
    frames[0].framePointer = uintptr_t(context->uc_mcontext.gregs[REG_RBP]);
    return 1;
  }
  auto read = [](unw_cursor_t* c) {
    unw_word_t ip = 0, sp = 0, fp = 0;
    unw_get_reg(c, UNW_REG_IP, &ip);
    unw_get_reg(c, UNW_REG_SP, &sp);
    unw_get_reg(c, UNW_X86_64_RBP, &fp);
    return StackFrame{uintptr_t(ip), uintptr_t(fp), uintptr_t(sp), 0};
  };
  Recursion recursion;
  StackReader reader;
  ucontext_t landings[2];
  bool mayJump = true;
  const size_t tail = capacity - HeadOf(capacity);
  uint32_t n = 0;
  bool ended = false;
  for (uint32_t step = 0; step < kMaxSteps && !ended; ++step) {
    if (skip) {
      --skip;
    } else {
      StackFrame f = read(cursor);
      if (!f.programCounter) {
        ended = true;
        break;
      }
      KeepHeadAndTail(f, n, frames, capacity);
      if (n >= capacity && mayJump) {
        recursion.Record(n, f.programCounter, f.stackPointer, cursor);
        uintptr_t bytes = 0;
        const size_t p = recursion.FindPeriod(n, &bytes);
        // Land far enough before the recursion ends that the last frames are stepped.
        const uint64_t margin = (tail + p - 1) / (p ? p : 1) + 1;
        const uint64_t cycles = p ? recursion.CountCycles(n, p, bytes, reader) : 0;
        if (p && cycles > margin && (cycles - margin) * p >= kMinJumpFrames &&
            uint64_t(n) + cycles * p < uint64_t(UINT32_MAX)) {
          const uint64_t jump = cycles - margin;
          // The other cursor starts from the rebuilt frame; the one in use keeps its own registers.
          const size_t o = cursor == &cursors[0] ? 1 : 0;
          unw_cursor_t* other = &cursors[o];
          landings[o] = *context;
          sources[o].context = &landings[o];
          bool landed = recursion.Land(n, p, bytes, jump, cursor, reader, &landings[o]) &&
                        unw_init_remote(other, space, &sources[o]) == 0;
          // The frames after the landing must be the cycle's, each where it predicts.
          StackFrame cycle[kMaxPeriod];
          for (size_t k = 0; landed && k < p; ++k) {
            if (k && unw_step(other) <= 0) landed = false;
            if (!landed) break;
            cycle[k] = read(other);
            const Observed& expected = recursion.At(n - p + k);
            landed =
                cycle[k].programCounter == expected.ip && cycle[k].stackPointer == expected.sp + (jump + 1) * bytes;
          }
          if (landed) {
            for (size_t k = 0; k < p; ++k) KeepHeadAndTail(cycle[k], uint32_t(n + jump * p + k), frames, capacity);
            n = uint32_t(n + jump * p + p - 1);
            cursor = other;
          } else {
            mayJump = false;
          }
        }
      }
      ++n;
    }
    ended = unw_step(cursor) <= 0;
  }
  if (ended || n < capacity) return n < capacity ? n : capacity;
  if (cutAfter) *cutAfter = n;
  return HeadOf(capacity);
}

bool IsMemoryReadable(uintptr_t address, size_t size) {
  char scratch[256];
  while (size) {
    size_t chunk = size < sizeof scratch ? size : sizeof scratch;
    iovec local{scratch, chunk};
    iovec remote{reinterpret_cast<void*>(address), chunk};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != ssize_t(chunk)) return false;
    address += chunk;
    size -= chunk;
  }
  return true;
}

void GetThreadName(uint32_t thread, char* buffer, size_t size) {
  char path[64];
  SafeFormat(path, sizeof path, "/proc/self/task/%u/comm", thread);
  ReadTextFile(path, buffer, size);
}

void GetProcessName(int32_t processId, char* buffer, size_t size) {
  char path[64];
  SafeFormat(path, sizeof path, "/proc/%d/comm", processId);
  ReadTextFile(path, buffer, size);
}

}  // namespace Corvanta::Debug
