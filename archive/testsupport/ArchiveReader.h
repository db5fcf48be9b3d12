#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Reads archive files from the format's layouts alone, for checking what the
// library writes: the header, the classic hash, block and hi-block tables,
// plain, single-unit and sectored files (zlib and sparse), sector checksums,
// chunk digests, table digests and the attributes. Shares with the library
// only the table cipher and the name hash, as the builder does.
namespace archive_testing {

struct ReadBack {
  // Every name of "(listfile)" that resolves to an existing entry, with its
  // content; a delete marker reads as "<deleted>".
  std::map<std::string, std::string> files;
  // Everything found wrong, one text each; empty for a sound archive.
  std::vector<std::string> problems;
  uint16_t version = 0;
  uint32_t blockCount = 0;
  bool attributes = false;  // "(attributes)" was there and was checked
};

ReadBack ReadArchiveBytes(const std::string& bytes);

}  // namespace archive_testing
