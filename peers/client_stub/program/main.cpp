// The desktop client's stand-in. Started from its bundle
// (…/Quillhaven.app/Contents/MacOS/Quillhaven), it writes how it was started to
// "<bundle stem>.argv" beside the bundle, never inside it (a file the bundle's
// signature does not list would fail the next check): its pid on the first
// line, then each argument after the program name on a line of its own, with
// "\" written "\\" and a line feed "\n". Then it exits 0.

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

std::string Escaped(const char* text) {
  std::string out;
  for (; *text; ++text) {
    if (*text == '\\')
      out += "\\\\";
    else if (*text == '\n')
      out += "\\n";
    else
      out += *text;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return 2;
  path[n] = '\0';
  std::string bundle = path;
  const size_t app = bundle.rfind(".app/");
  if (app == std::string::npos) {
    std::fprintf(stderr, "client stub: not started from a bundle\n");
    return 2;
  }
  const std::string record = bundle.substr(0, app) + ".argv";
  std::string text = std::to_string(::getpid()) + "\n";
  for (int i = 1; i < argc; ++i) text += Escaped(argv[i]) + "\n";
  // Written beside and renamed over, so a reader never sees half a record.
  const std::string temporary = record + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), record.c_str()) != 0) return 1;
  return 0;
}
