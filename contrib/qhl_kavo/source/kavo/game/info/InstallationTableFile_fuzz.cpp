// Reads arbitrary text as an installation table through its file: whatever
// reads must be written to a file and read back as the same table.
#include "kavo/info/InstallationInfo.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Written(kavo::InstallationInfo& table) {
  std::ostringstream out;
  table.Write(out);
  return out.str();
}

// Never destroyed, so that the exit handler that removes it can still read it.
const std::string& Folder() {
  static const std::string* folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qh-table-fuzz-XXXXXX").string();
    auto* made = new std::string(mkdtemp(pattern.data()));
    std::atexit([] { std::filesystem::remove_all(Folder()); });
    return made;
  }();
  return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/.build.info";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  kavo::InstallationInfo table;
  if (!table.ReadFile(path)) return 0;
  const std::string first = Written(table);
  if (!table.WriteFile(path)) std::abort();
  kavo::InstallationInfo back;
  if (!back.ReadFile(path) || Written(back) != first || back.rows.size() != table.rows.size()) std::abort();
  return 0;
}
