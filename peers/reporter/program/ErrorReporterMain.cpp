// Stand-in for the error reporter application: tells on its standard output how
// it was started (account, arguments) and what report it was handed.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    std::printf("reporter uid=%u\n", unsigned(getuid()));
    for (int i = 1; i < argc; ++i) std::printf("arg %d: %s\n", i, argv[i]);
    if (argc > 1) {
        std::ifstream in(argv[1], std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::printf("report bytes=%zu readable=%s\n", text.str().size(), in ? "yes" : "no");
    }
    std::printf("reporter done\n");
    return 0;
}
