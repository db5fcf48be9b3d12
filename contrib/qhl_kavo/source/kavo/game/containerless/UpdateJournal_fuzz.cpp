// The journal a crashed run left is read back by the next one: any bytes in
// it must end in a recovery that stays inside the folder, or a refusal.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kavo/game/containerless/UpdateJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fixed folder, so that inputs can name paths inside it.
  static const std::string folder = [] {
    std::string f = "/tmp/qh-journal-fuzz-" + std::to_string(::getpid());
    ::mkdir(f.c_str(), 0700);
    return f;
  }();
  const std::string path = folder + "/" + kavo_ContainerlessUpdate::UpdateJournal::kName;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  kavo_ContainerlessUpdate::UpdateJournal::Recover(folder);
  ::unlink(path.c_str());
  return 0;
}
