#include <sys/stat.h>

#include <memory>

#include "src/Bootstrapper/core/Bootstrap.h"
#include "src/BootstrapperApp/ApplicationMain.h"

int main(int argc, char** argv) {
  // Files and folders the run makes are not writable by others; the shared
  // folders get their modes from the permission repair.
  ::umask(022);
  return Bootstrapper::ApplicationMain(argc, argv, [](Bootstrapper::GuiController& gui) {
    return std::make_shared<Bootstrapper::Bootstrap>(gui);
  });
}
