// Stand-in for the error reporter application: tells on its standard output how
// it was started (account, arguments, descriptors beyond the standard three)
// and what report it was handed.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::printf("reporter uid=%u\n", unsigned(getuid()));
  for (int i = 1; i < argc; ++i) std::printf("arg %d: %s\n", i, argv[i]);
  std::string descriptors;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(folder)) {
      int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(folder)) descriptors += " " + std::to_string(fd);
    }
    closedir(folder);
  }
  std::printf("reporter fds:%s\n", descriptors.c_str());
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::printf("report bytes=%zu readable=%s\n", text.str().size(), in ? "yes" : "no");
  }
  std::printf("reporter done\n");
  return 0;
}
