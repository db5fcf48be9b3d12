#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::Debug {

// The demangled name of the function that holds a code address, from the
// symbol tables of the image files, which are loaded per segment on a miss
// into a process-wide sorted table; names are demangled by a child process
// (one for all calls) and kept. The name alone goes into the buffer; the
// distance from the function's start into `offset` when asked. Source file
// and line are not known to the symbol tables: the file text stays empty (it
// is emptied when `clearFileOnFailure` is set and nothing was found) and the
// line is 0. An address in no loaded image leaves `offset` alone; one in an
// image but in no function sets it and the line to 0. Thread-safe; not for the
// crash path (it allocates and locks).
void SymbolizeAddress(uintptr_t address, char* buffer, size_t size, uint32_t* offset = nullptr, char* file = nullptr,
                      size_t fileSize = 0, bool clearFileOnFailure = false, uint32_t* line = nullptr);

// Frees the table, its names and the demangler child.
void ReleaseSymbolTables();

}  // namespace Corvanta::Debug
