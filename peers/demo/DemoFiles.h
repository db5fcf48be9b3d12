#pragma once

#include <map>
#include <string>

namespace peers::demo {

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Every regular file below the folder by its relative path, with its bytes.
std::map<std::string, std::string> ReadTree(const std::string& folder);

// What differs between the files a folder should hold and what it holds:
// missing, different and extra files, one per line, "" when the folder holds
// exactly those. `runtime` (relative-path patterns, space-separated) names
// the files programs write there as they run, which may be there besides.
std::string CompareTree(const std::map<std::string, std::string>& expected, const std::string& folder,
                        const std::string& runtime = "");

// Files of the folder whose bytes differ from those of the same path in
// `expected`, or that `expected` does not know, apart from `allowed` names;
// "" when none: what a failed install may leave, and no more.
std::string WrongFiles(const std::map<std::string, std::string>& expected, const std::string& folder,
                       const std::string& allowedSuffixes);

}  // namespace peers::demo
