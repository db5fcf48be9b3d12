#include "base/debug/Images.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include "base/debug/SafeFormat.h"

namespace Corvanta::Debug {
namespace {

const char* LastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void ReadBuildId(const dl_phdr_info* info, uint8_t* uuid) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
        const uint8_t* end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const uint8_t* name = p + sizeof(ElfW(Nhdr));
            const uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
            if (desc + note->n_descsz > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
                memcpy(uuid, desc, note->n_descsz < 16 ? note->n_descsz : 16);
                return;
            }
            p = desc + ((note->n_descsz + 3) & ~3u);
        }
    }
}

bool Describe(const dl_phdr_info* info, ImageInfo* image) {
    *image = ImageInfo{};
    if (info->dlpi_name && info->dlpi_name[0]) {
        SafeCopy(image->path, sizeof image->path, info->dlpi_name);
    } else {
        // The program itself is listed without a name.
        char self[256];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return false;
        self[n] = '\0';
        SafeCopy(image->path, sizeof image->path, self);
    }
    if (image->path[0] != '/') return false;  // the vDSO has no file
    uintptr_t low = UINTPTR_MAX, textEnd = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (start < low) low = start;
        if ((ph.p_flags & PF_X) && start + ph.p_memsz > textEnd) textEnd = start + ph.p_memsz;
    }
    if (low == UINTPTR_MAX) return false;
    image->loadAddress = low & ~uintptr_t(0xfff);
    image->bias = info->dlpi_addr;
    image->textSize = textEnd > image->loadAddress ? textEnd - image->loadAddress : 0;
    SafeCopy(image->identifier, sizeof image->identifier, LastComponent(image->path));
    ReadBuildId(info, image->uuid);
    return true;
}

struct Collect {
    ImageInfo* images;
    size_t capacity;
    size_t count;
};

int CollectOne(dl_phdr_info* info, size_t, void* raw) {
    auto* c = static_cast<Collect*>(raw);
    if (c->count >= c->capacity) return 1;
    ImageInfo image;
    if (!Describe(info, &image)) return 0;
    // Insertion keeps the list sorted by load address without allocating.
    size_t pos = c->count;
    while (pos > 0 && c->images[pos - 1].loadAddress > image.loadAddress) {
        c->images[pos] = c->images[pos - 1];
        --pos;
    }
    c->images[pos] = image;
    ++c->count;
    return 0;
}

struct FindOne {
    uintptr_t address;
    ImageInfo* image;
    bool found;
};

int FindIn(dl_phdr_info* info, size_t, void* raw) {
    auto* f = static_cast<FindOne*>(raw);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (f->address >= start && f->address - start < ph.p_memsz) {
            f->found = Describe(info, f->image);
            return 1;
        }
    }
    return 0;
}

struct CountBelow {
    uintptr_t loadAddress;
    uint32_t count;
};

int CountOne(dl_phdr_info* info, size_t, void* raw) {
    auto* c = static_cast<CountBelow*>(raw);
    ImageInfo image;
    if (Describe(info, &image) && image.loadAddress < c->loadAddress) ++c->count;
    return 0;
}

}  // namespace

uint32_t ImageIndex(uintptr_t loadAddress) {
    CountBelow c{loadAddress, 0};
    dl_iterate_phdr(CountOne, &c);
    return c.count;
}

size_t CollectImages(ImageInfo* images, size_t capacity) {
    Collect c{images, capacity, 0};
    dl_iterate_phdr(CollectOne, &c);
    return c.count;
}

bool FindImage(uintptr_t address, ImageInfo* image) {
    FindOne f{address, image, false};
    dl_iterate_phdr(FindIn, &f);
    return f.found;
}

}  // namespace Corvanta::Debug
