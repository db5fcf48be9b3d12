// Arbitrary layout texts through the screen loader and then through drawing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/json/Exception.h"
#include "src/ui/LoadScreen.h"
#include "src/ui/OffscreenCanvas.h"
#include "src/ui/Toolkit.h"
#include "src/ui/testsupport/ShippedBundle.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The shipped bundle gives the language screen its locales and the layouts
  // real images; without a build tree the loader still runs, on no table.
  try {
    ui::testing::ShippedBundle::Use();
  } catch (const std::exception&) {
  }
  ui::testing::InstallResolvers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the screen: the language screen generates buttons.
  const std::string name = data[0] & 1 ? "language" : "fuzz";
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    auto screen = ui::LoadScreenFromText(name, text);
    screen->Localize();
    static ui::OffscreenCanvas canvas(64, 64);
    canvas.Clear();
    screen->Draw(canvas.Context());
    screen->OnMouseDown(10, 10);
    screen->OnMouseDrag(12, 12);
    screen->OnMouseUp(12, 12);
  } catch (const json::Exception&) {
  }
  return 0;
}
