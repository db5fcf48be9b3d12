#include "base/debug/Images.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "base/debug/SafeFormat.h"

// The images are found without the loader's lock, which dl_iterate_phdr takes
// and a stopped thread may hold: the loader's list of link maps is read as it
// stands, each image's mapping comes from _dl_find_object, and its ELF and
// program headers from its mapped first page. Every read goes through the
// kernel, so a list that a stopped thread left half changed cannot fault.
namespace Corvanta::Debug {
namespace {

constexpr size_t kMaxProgramHeaders = 64;
constexpr size_t kMaxLinkMaps = 4096;

bool ReadMemory(uintptr_t address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(size);
}

// A terminated text from memory, cut to the buffer; read a page at most at a
// time, since the page after the text may not be mapped.
void ReadText(uintptr_t address, char* buffer, size_t size) {
  buffer[0] = '\0';
  if (!address || !size) return;
  constexpr uintptr_t kPage = 4096;
  for (size_t used = 0; used + 1 < size;) {
    uintptr_t at = address + used;
    size_t piece = size - 1 - used;
    if (piece > kPage - at % kPage) piece = kPage - at % kPage;
    if (!ReadMemory(at, buffer + used, piece)) break;
    if (memchr(buffer + used, '\0', piece)) return;
    used += piece;
    buffer[used] = '\0';
  }
  buffer[size - 1] = '\0';
}

const char* LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

using ProgramHeader = ElfW(Phdr);

void ReadBuildId(uintptr_t bias, const ProgramHeader* headers, size_t count, uint8_t* uuid) {
  for (size_t i = 0; i < count; ++i) {
    const ElfW(Phdr)& ph = headers[i];
    if (ph.p_type != PT_NOTE) continue;
    uintptr_t p = bias + ph.p_vaddr;
    uintptr_t end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      char name[4];
      if (!ReadMemory(p, &note, sizeof note)) break;
      uintptr_t desc = p + sizeof note + ((note.n_namesz + 3) & ~3u);
      if (desc + note.n_descsz > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && ReadMemory(p + sizeof note, name, 4) &&
          memcmp(name, "GNU", 4) == 0) {
        ReadMemory(desc, uuid, note.n_descsz < 16 ? note.n_descsz : 16);
        return;
      }
      p = desc + ((note.n_descsz + 3) & ~3u);
    }
  }
}

// Without the details, only the load address is filled (and the first
// character of the path, enough to tell the vDSO apart).
bool Describe(const link_map& map, ImageInfo* image, bool details = true) {
  *image = ImageInfo{};
  ReadText(reinterpret_cast<uintptr_t>(map.l_name), image->path, details ? sizeof image->path : 2);
  if (!image->path[0] && !details) {
    image->path[0] = '/';
  } else if (!image->path[0]) {
    // The program itself is listed without a name.
    ssize_t n = readlink("/proc/self/exe", image->path, sizeof image->path - 1);
    if (n <= 0) return false;
    image->path[n] = '\0';
  }
  if (image->path[0] != '/') return false;  // the vDSO has no file
  // The first segment starts at file offset 0: the mapping begins with the
  // ELF header, and its program headers follow within the mapped file.
  dl_find_object object;
  if (_dl_find_object(map.l_ld, &object) != 0) return false;
  uintptr_t start = reinterpret_cast<uintptr_t>(object.dlfo_map_start);
  ElfW(Ehdr) header;
  ElfW(Phdr) headers[kMaxProgramHeaders];
  if (!ReadMemory(start, &header, sizeof header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum > kMaxProgramHeaders ||
      !ReadMemory(start + header.e_phoff, headers, header.e_phnum * sizeof(ElfW(Phdr))))
    return false;
  uintptr_t low = UINTPTR_MAX, textEnd = 0;
  for (size_t i = 0; i < header.e_phnum; ++i) {
    const ElfW(Phdr)& ph = headers[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t segment = map.l_addr + ph.p_vaddr;
    if (segment < low) low = segment;
    if ((ph.p_flags & PF_X) && segment + ph.p_memsz > textEnd) textEnd = segment + ph.p_memsz;
  }
  if (low == UINTPTR_MAX) return false;
  image->loadAddress = low & ~uintptr_t(0xfff);
  if (!details) return true;
  image->bias = map.l_addr;
  image->textSize = textEnd > image->loadAddress ? textEnd - image->loadAddress : 0;
  SafeCopy(image->identifier, sizeof image->identifier, LastComponent(image->path));
  ReadBuildId(map.l_addr, headers, header.e_phnum, image->uuid);
  return true;
}

// Calls visit(image) for each image in the loader's order until it answers false.
template <typename Visit>
void ForEachImage(bool details, Visit visit) {
  uintptr_t next = reinterpret_cast<uintptr_t>(_r_debug.r_map);
  for (size_t i = 0; next && i < kMaxLinkMaps; ++i) {
    link_map map;
    if (!ReadMemory(next, &map, sizeof map)) return;
    ImageInfo image;
    if (Describe(map, &image, details) && !visit(image)) return;
    next = reinterpret_cast<uintptr_t>(map.l_next);
  }
}

}  // namespace

uint32_t ImageIndex(uintptr_t loadAddress) {
  uint32_t count = 0;
  ForEachImage(false, [&](const ImageInfo& image) {
    if (image.loadAddress < loadAddress) ++count;
    return true;
  });
  return count;
}

size_t CollectImages(ImageInfo* images, size_t capacity) {
  size_t count = 0;
  ForEachImage(true, [&](const ImageInfo& image) {
    if (count >= capacity) return false;
    // Insertion keeps the list sorted by load address without allocating.
    size_t pos = count;
    while (pos > 0 && images[pos - 1].loadAddress > image.loadAddress) {
      images[pos] = images[pos - 1];
      --pos;
    }
    images[pos] = image;
    ++count;
    return true;
  });
  return count;
}

bool FindImage(uintptr_t address, ImageInfo* image) {
  dl_find_object object;
  if (_dl_find_object(reinterpret_cast<void*>(address), &object) != 0 || !object.dlfo_link_map) return false;
  link_map map;
  return ReadMemory(reinterpret_cast<uintptr_t>(object.dlfo_link_map), &map, sizeof map) && Describe(map, image) &&
         address >= image->loadAddress;
}

}  // namespace Corvanta::Debug
