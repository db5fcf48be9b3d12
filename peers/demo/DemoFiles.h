#pragma once

#include <map>
#include <string>

namespace peers::demo {

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Every regular file below the folder by its relative path, with its bytes.
std::map<std::string, std::string> ReadTree(const std::string& folder);

// What differs between the files a folder should hold and what it holds:
// missing or different files, one per line, "" when every one is there as
// given. Files the folder holds beyond those are not counted.
std::string CompareTree(const std::map<std::string, std::string>& expected, const std::string& folder);

// Files of the folder whose bytes differ from those of the same path in
// `expected`, or that `expected` does not know, apart from `allowed` names;
// "" when none: what a failed install may leave, and no more.
std::string WrongFiles(const std::map<std::string, std::string>& expected, const std::string& folder,
                       const std::string& allowedSuffixes);

}  // namespace peers::demo
