/*
 * Turns a code address into an image, function name and offset for the crash path: the image gives
 * the file and load bias, the file's symbol table gives the function, and the demangler child
 * gives the readable name.
 */
#include "base/debug/SymbolInfo.h"

#include <cstring>

#include "base/debug/DemanglerChild.h"
#include "base/debug/ElfFile.h"
#include "base/debug/Images.h"
#include "base/debug/SafeFormat.h"

namespace Corvanta::Debug {
DemanglerChild& CrashDemangler() {
  static DemanglerChild child;
  return child;
}

bool DemangleSymbol(const char* name, char* buffer, size_t size) {
  if (!size) return false;
  buffer[0] = '\0';
  if (!name || !*name) return true;
  if (name[0] != '_' || name[1] != 'Z') {
    SafeCopy(buffer, size, name);
    return true;
  }
  char demangled[kMaxDemangleLine + 1];
  // The child echoes a name it cannot demangle, so an unchanged answer counts as failure.
  if (CrashDemangler().Demangle(name, demangled, sizeof demangled) && strcmp(demangled, name) != 0) {
    SafeCopy(buffer, size, demangled);
    return true;
  }
  SafeCopy(buffer, size, name);
  return false;
}

SymbolInfo GetSymbolInfo(uintptr_t address) {
  SymbolInfo info;
  ImageInfo image;
  if (!FindImage(address, &image)) return info;
  SafeCopy(info.image, sizeof info.image, image.identifier);
  info.imageIndex = ImageIndex(image.loadAddress);
  ElfFile file;
  ElfFile::Symbol symbol;
  // The file is searched by file address: 0x5139 with bias 0x4000 becomes 0x1139, and a symbol
  // starting at 0x1130 gives offset 9.
  if (file.Open(image.path) && file.Find(address - image.bias, &symbol)) {
    DemangleSymbol(symbol.name, info.symbol, sizeof info.symbol);
    info.offset = uint32_t(address - image.bias - symbol.start);
  }
  return info;
}

}  // namespace Corvanta::Debug
