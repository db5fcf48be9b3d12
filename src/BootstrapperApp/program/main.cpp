#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/elevation/Elevation.h"
#include "src/Bootstrapper/core/Bootstrap.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/Bootstrapper/core/Respawn.h"
#include "src/BootstrapperApp/ApplicationMain.h"

namespace {

constexpr char kUsage[] =
    "usage: %s [--installpath=FOLDER] [--locale=LOCALE] [--region=REGION] [--option=value...]\n"
    "Installs or updates the Quillhaven desktop client and starts it. Without --installpath the\n"
    "install form asks for the folder; a relative folder is taken from the current one.\n"
    "Arguments the program does not know are handed to the client.\n"
    "  --help     this text\n"
    "  --version  the program's version\n"
    "Exit status: 0 when the run ended without an error, 1 after an error screen (its code is\n"
    "in the log), 2 without a display, 70 when the run's worker did not stop at the exit.\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered without a window, so they work where there is no display. Only
  // as the first argument: further on they are the client's arguments.
  const char* first = argc > 1 ? argv[1] : "";
  if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) {
    // The name the program goes by, not where it lies inside its bundle.
    const char* slash = std::strrchr(argv[0], '/');
    std::printf(kUsage, slash ? slash + 1 : argv[0]);
    return 0;
  }
  if (std::strcmp(first, "--version") == 0) {
    std::printf("Quillhaven Setup %s\n", Bootstrapper::GetVersionString());
    return 0;
  }
  // Files and folders the run makes are not writable by others; the shared
  // folders get their modes from the permission repair.
  ::umask(022);
  // Started as root on behalf of a user, the run is that user's run: it sets
  // up the user's own install, and nothing of it runs as root.
  std::string demotionError;
  if (platform::elevation::BecomeInvokingUser(&demotionError) == platform::elevation::Demotion::kFailed) {
    std::fprintf(stderr, "Quillhaven Setup was started for another user and could not become that user (%s)\n",
                 demotionError.c_str());
    return 1;
  }
  const int status = Bootstrapper::ApplicationMain(
      argc, argv, [](Bootstrapper::GuiController& gui) { return std::make_shared<Bootstrapper::Bootstrap>(gui); });
  return Bootstrapper::WaitForRespawnedCopy(status);
}
