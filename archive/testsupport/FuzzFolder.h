#pragma once

#include <string>

namespace archive_testing {

// A private folder for the files one fuzz process writes, made on first use
// from a mkdtemp pattern and removed with its files when the process exits.
// One per process: later calls return the first folder.
const std::string& FuzzFolder(const char* pattern);

// The bytes as the whole file; a file that cannot be written is left as the
// system leaves it, which the fuzzed code has to survive anyway.
void WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace archive_testing
