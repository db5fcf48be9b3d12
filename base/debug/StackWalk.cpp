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

// A guard against a corrupt stack that loops: far deeper than any real stack.
constexpr uint32_t kMaxSteps = 1u << 20;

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

// One walk's registers and the pages it read last. Reads go through the
// kernel, so a corrupt stack never faults the walker; whole pages are copied
// at a time, since a walk reads its stack word after word.
struct Walk {
  static constexpr size_t kPage = 4096;
  static constexpr size_t kPages = 4;
  const ucontext_t* context;
  uintptr_t pageAddress[kPages] = {};
  bool valid[kPages] = {};
  size_t next = 0;
  alignas(8) uint8_t pages[kPages][kPage];
};

int AccessMemory(unw_addr_space_t, unw_word_t address, unw_word_t* value, int write, void* arg) {
  if (write) return -UNW_EINVAL;
  auto* walk = static_cast<Walk*>(arg);
  uintptr_t page = address & ~uintptr_t(Walk::kPage - 1);
  size_t offset = address - page;
  if (offset + sizeof *value > Walk::kPage) return ReadMemory(address, value, sizeof *value) ? 0 : -UNW_EINVAL;
  for (size_t i = 0; i < Walk::kPages; ++i) {
    if (walk->valid[i] && walk->pageAddress[i] == page) {
      memcpy(value, walk->pages[i] + offset, sizeof *value);
      return 0;
    }
  }
  size_t slot = walk->next;
  walk->next = (slot + 1) % Walk::kPages;
  walk->valid[slot] = ReadMemory(page, walk->pages[slot], Walk::kPage);
  walk->pageAddress[slot] = page;
  if (walk->valid[slot]) {
    memcpy(value, walk->pages[slot] + offset, sizeof *value);
    return 0;
  }
  return ReadMemory(address, value, sizeof *value) ? 0 : -UNW_EINVAL;
}

int AccessRegister(unw_addr_space_t, unw_regnum_t reg, unw_word_t* value, int write, void* arg) {
  static const int kGeneral[] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
                                 REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  if (write || reg < 0 || reg > UNW_X86_64_RIP) return -UNW_EBADREG;
  *value = unw_word_t(static_cast<Walk*>(arg)->context->uc_mcontext.gregs[kGeneral[reg]]);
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

}  // namespace

void PrepareStackWalk() {
  if (g_space.load()) return;
  unw_addr_space_t space = unw_create_addr_space(&g_accessors, 0);
  if (!space) return;
  // The shared cache is guarded by a lock; the walk keeps no cache.
  unw_set_caching_policy(space, UNW_CACHE_NONE);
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

__attribute__((noinline)) size_t WalkThreadStack(uint32_t thread, uint32_t skip, StackFrame* frames, size_t capacity) {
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
  unw_cursor_t cursor;
  unw_addr_space_t space = Space();
  Walk walk;
  walk.context = context;
  if (!space || unw_init_remote(&cursor, space, &walk) != 0) {
    frames[0] = StackFrame{};
    frames[0].programCounter = uintptr_t(context->uc_mcontext.gregs[REG_RIP]);
    frames[0].stackPointer = uintptr_t(context->uc_mcontext.gregs[REG_RSP]);
    frames[0].framePointer = uintptr_t(context->uc_mcontext.gregs[REG_RBP]);
    return 1;
  }
  uint32_t n = 0;
  for (uint32_t step = 0; step < kMaxSteps; ++step) {
    if (skip) {
      --skip;
    } else {
      unw_word_t ip = 0, sp = 0, fp = 0;
      unw_get_reg(&cursor, UNW_REG_IP, &ip);
      unw_get_reg(&cursor, UNW_REG_SP, &sp);
      unw_get_reg(&cursor, UNW_X86_64_RBP, &fp);
      if (!ip) break;
      StackFrame f{uintptr_t(ip), uintptr_t(fp), uintptr_t(sp), 0};
      KeepHeadAndTail(f, n, frames, capacity);
      ++n;
    }
    if (unw_step(&cursor) <= 0) break;
  }
  return n < capacity ? n : capacity;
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
