#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::Debug {

class DemanglerChild;

// What the crash report shows for a code address.
struct SymbolInfo {
  char symbol[512] = {};      // demangled when the demangler child runs
  uint32_t offset = 0;        // address minus the symbol's start
  char image[64] = {};        // file name of the image that holds the address
  uint32_t imageIndex = 0;    // position of that image by load address
  char sourceFile[256] = {};  // not known to the symbol tables: stays empty
  uint32_t line = 0;
};

// The image and function that hold an address, from the image file's symbol
// table. No allocation and no lock, so a crash handler may call it.
SymbolInfo GetSymbolInfo(uintptr_t address);

// The demangler child of the crash path, started when the crash handlers are
// installed. Only the crash path uses it, one call at a time.
DemanglerChild& CrashDemangler();

// Demangles through the crash demangler child; a name that does not demangle,
// or a child that is not running, gives the name unchanged; ELF names keep
// their leading underscores ("__libc_start_main"). False when demangling failed.
bool DemangleSymbol(const char* name, char* buffer, size_t size);

}  // namespace Corvanta::Debug
